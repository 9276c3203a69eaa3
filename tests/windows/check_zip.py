#!/usr/bin/env python3
"""Checks the Windows zip without running it: one top folder Kargolan; kargolan.exe a 64-bit GUI
program with its icon, version resource, manifest and Qt's Russian texts; the Qt plugins it loads
in the folders where Qt looks; and exactly the DLLs that the program and those plugins import,
nothing missing, nothing extra. Usage: check_zip.py <zip> <version>"""

import os
import re
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

# DLLs that every Windows 10 has (and wine provides); anything else must ship in the zip.
SYSTEM = re.compile(
    r"^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comdlg32|msvcrt|ws2_32|winmm|"
    r"netapi32|userenv|version|mpr|authz|dwmapi|uxtheme|imm32|shcore|shlwapi|wtsapi32|d3d9|"
    r"d3d11|dxgi|dwrite|dnsapi|iphlpapi|secur32|winhttp|bcrypt|crypt32|psapi|ntdll|"
    r"api-ms-win-.*)\.dll$",
    re.IGNORECASE)
PLUGINS = ["platforms/qwindows.dll", "styles/qwindowsvistastyle.dll",
           "tls/qschannelbackend.dll", "imageformats/qico.dll"]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main(zip_path, version):
    name, top = f"Kargolan-{version}-win64.zip", "Kargolan"
    check(os.path.basename(zip_path) == name, f"the zip is named {name}")
    with zipfile.ZipFile(zip_path) as z, tempfile.TemporaryDirectory() as tmp:
        names = [n for n in z.namelist() if not n.endswith("/")]
        check(all(n.startswith(top + "/") for n in names), f"everything is inside {top}/")
        if failures:
            return 1
        z.extractall(tmp)
        root = os.path.join(tmp, top)
        files = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                       for d, _, fs in os.walk(root) for f in fs)
        for f in files:
            print(f"     {f} ({os.path.getsize(os.path.join(root, f))} bytes)")

        exe = pe.Pe(os.path.join(root, "kargolan.exe"))
        check(exe.machine == 0x8664, "kargolan.exe is x86-64")
        check(exe.subsystem == pe.SUBSYSTEM_GUI, "kargolan.exe is a GUI program (no console window)")
        res = exe.resources()
        check("IDI_ICON1" in res.get(pe.RT_GROUP_ICON, {}), "kargolan.exe has the icon IDI_ICON1 that Qt gives its window")
        icons = len(res.get(pe.RT_ICON, {}))
        check(icons >= 4, f"the icon comes in several sizes ({icons} images)")
        versions = res.get(pe.RT_VERSION, {}).get(1, [])
        vtext = versions[0].decode("utf-16-le", "replace") if versions else ""
        check("ProductVersion" in vtext and version in vtext, f"the version resource says {version}")
        check("Kargolan" in vtext, "the version resource names Kargolan")
        manifests = res.get(pe.RT_MANIFEST, {})
        check(list(manifests) == [1] and len(manifests[1]) == 1, "exactly one manifest, resource 1")
        manifest = manifests.get(1, [b""])[0].decode("utf-8", "replace")
        check(re.search(r"<dpiAwareness[^>]*>\s*PerMonitorV2\s*<", manifest) is not None,
              "the manifest asks for per-monitor DPI awareness v2")
        check(re.search(r"<activeCodePage[^>]*>\s*UTF-8\s*<", manifest) is not None,
              "the manifest sets the UTF-8 code page")
        # Qt's Russian catalog is built in, uncompressed: its texts are UTF-16BE in the file.
        with open(os.path.join(root, "kargolan.exe"), "rb") as f:
            image = f.read()
        check("В&ставить".encode("utf-16-be") in image and b"QLineEdit" in image,
              "kargolan.exe carries Qt's Russian texts (the context menu's \"В&ставить\")")

        for p in PLUGINS:
            check(p in files, f"plugin {p} is shipped")

        # The program and its plugins are the roots; every DLL they import, transitively, must be
        # shipped or a system DLL, and every shipped DLL in the top folder must be one of them.
        shipped = {f.lower(): f for f in files if "/" not in f and f.lower().endswith(".dll")}
        roots = ["kargolan.exe"] + [f for f in files if "/" in f and f.endswith(".dll")]
        needed, todo = set(), list(roots)
        while todo:
            f = todo.pop()
            for dll in pe.Pe(os.path.join(root, f)).imports():
                key = dll.lower()
                if SYSTEM.match(dll):
                    continue
                if key not in shipped:
                    check(False, f"{f} imports {dll}, which is not in the zip")
                elif key not in needed:
                    needed.add(key)
                    todo.append(shipped[key])
        extra = sorted(set(shipped) - needed)
        check(not extra, "no DLL is shipped that nothing loads" + (f" (extra: {extra})" if extra else ""))
        for dll in ("qt6core.dll", "qt6gui.dll", "qt6widgets.dll", "qt6network.dll",
                    "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"):
            check(dll in needed, f"{shipped.get(dll, dll)} is shipped and loaded")
        others = [f for f in files if not f.lower().endswith((".dll", ".exe")) and f != "README.txt"]
        check(not others, "nothing else besides the README" + (f" (also: {others})" if others else ""))

        readme = open(os.path.join(root, "README.txt"), "rb").read()
        text = readme.decode("utf-8")
        check(re.search("[а-яё]", text) is not None and "kargolan.exe" in text and "Chrome" in text,
              "README.txt is in Russian and says to run kargolan.exe with Chrome installed")
        check(b"\r\n" in readme and b"\n" not in readme.replace(b"\r\n", b""), "README.txt has Windows line ends")
        check(version in text, f"README.txt names version {version}")

    size = os.path.getsize(zip_path)
    print(f"     zip: {size} bytes ({size / 1e6:.1f} MB), {len(files)} files")
    check(size < 40_000_000, "the zip stays small (under 40 MB)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
