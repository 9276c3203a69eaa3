// openssl.exe for the Windows tests under wine: runs the host's /usr/bin/openssl with the
// same arguments, Windows paths among them turned into Unix ones. Tests that make a throwaway
// certificate with openssl (as a developer's Windows has one, from Git for Windows) thus run
// under wine too. Wine starts a Unix program from CreateProcess but cannot wait for it, so the
// program reports its end through a file that this bridge waits for.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

using UnixName = char*(CDECL*)(const wchar_t*);
UnixName unix_name = nullptr;

// A Unix path for an absolute Windows path, else the text itself.
std::string host_argument(const std::wstring& arg) {
    const bool windows_path =
        arg.size() > 2 && iswalpha(arg[0]) && arg[1] == L':' && (arg[2] == L'\\' || arg[2] == L'/');
    if (windows_path)
        if (char* name = unix_name(arg.c_str())) {
            std::string out = name;
            HeapFree(GetProcessHeap(), 0, name);
            return out;
        }
    return utf8(arg);
}

std::string quoted(const std::string& text) { // for sh: '...' with ' as '\''
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool write_file(const std::wstring& path, const std::string& data) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

std::string read_file(const std::wstring& path) {
    std::string data;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            data.append(buffer, n);
        std::fclose(f);
    }
    return data;
}

} // namespace

int main() {
    // Through void* as GetProcAddress's result must be: a FARPROC takes no arguments.
    unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name || GetFileAttributesW(L"Z:\\usr\\bin\\openssl") == INVALID_FILE_ATTRIBUTES) {
        std::fputs("openssl bridge: needs wine and the host's /usr/bin/openssl\n", stderr);
        return 127;
    }
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);

    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring dir =
        std::wstring(temp) + L"openssl-bridge-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::string host_dir = host_argument(dir);

    std::string command = "/usr/bin/openssl";
    for (int i = 1; i < argc; ++i)
        command += ' ' + quoted(host_argument(argv[i]));
    const std::string script =
        command + " >" + quoted(host_dir + "/out") + " 2>" + quoted(host_dir + "/err") +
        "\necho $? >" + quoted(host_dir + "/rc.part") + " && mv " + quoted(host_dir + "/rc.part") +
        ' ' + quoted(host_dir + "/rc") + '\n';
    if (!write_file(dir + L"\\run.sh", script)) {
        std::fputs("openssl bridge: cannot write its script\n", stderr);
        return 127;
    }

    // sh reads the script by its Unix name.
    const std::string host_script = host_dir + "/run.sh";
    const int n = MultiByteToWideChar(CP_UTF8, 0, host_script.c_str(), -1, nullptr, 0);
    std::wstring wide_script(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, host_script.c_str(), -1, wide_script.data(), n);
    std::wstring line = L"sh \"" + wide_script + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "openssl bridge: cannot start /bin/sh (%lu)\n", GetLastError());
        return 127;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    const std::wstring rc = dir + L"\\rc";
    for (int waited = 0; GetFileAttributesW(rc.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 50) {
        if (waited > 120000) {
            std::fputs("openssl bridge: openssl did not finish within two minutes\n", stderr);
            return 127;
        }
        Sleep(50);
    }
    const std::string out = read_file(dir + L"\\out"), err = read_file(dir + L"\\err");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    const int code = std::atoi(read_file(rc).c_str());
    for (const wchar_t* leaf : {L"\\out", L"\\err", L"\\rc", L"\\run.sh"})
        DeleteFileW((dir + leaf).c_str());
    RemoveDirectoryW(dir.c_str());
    LocalFree(argv);
    return code;
}
