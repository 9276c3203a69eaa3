#!/usr/bin/env python3
"""Reads a Windows shortcut (.lnk, the Shell Link Binary File Format) and prints two lines: the
target's local path and the working folder. Usage: lnk.py <file.lnk>

Wine's shell32 writes the link info's path in the ANSI code page only, where a Cyrillic folder
becomes "????"; the target's item list keeps each name in UTF-16 and is read instead then."""

import struct
import sys

LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, IS_UNICODE = 0x1, 0x2, 0x80
# The optional strings, in the order they follow the link info.
STRINGS = [(0x4, "name"), (0x8, "relative path"), (0x10, "working folder"),
           (0x20, "arguments"), (0x40, "icon")]


def c_string(data, at, wide):
    if wide:
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le")
    return data[at:data.index(b"\0", at)].decode("cp1252")


def item_list_path(data, at):
    """The path of a shell item list of My Computer, a drive and file items as wine writes them;
    None for any other."""
    names = []
    while True:
        size = struct.unpack_from("<H", data, at)[0]
        if size == 0:
            break
        item = data[at:at + size]
        kind = item[2]
        if kind == 0x1F:  # My Computer
            pass
        elif kind & 0x70 == 0x20:  # a drive: "C:\\"
            names.append(item[3:item.index(b"\0", 3)].decode("ascii").rstrip("\\"))
        elif kind & 0x70 == 0x30:  # a folder or file, its UTF-16 name in the block at the last word
            block = struct.unpack_from("<H", item, size - 2)[0]
            if item[block + 4:block + 8] == b"\x04\x00\xef\xbe":
                return None  # Windows' own extension block
            names.append(c_string(item, block + 20, True))
        else:
            return None
        at += size
    return "\\".join(names) if names and names[0].endswith(":") else None


def read(data):
    size, clsid, flags = struct.unpack_from("<I16sI", data, 0)
    if size != 0x4C or clsid != LINK_CLSID:
        raise ValueError("not a shell link")
    at = size
    items = None
    if flags & HAS_ID_LIST:
        items = item_list_path(data, at + 2)
        at += 2 + struct.unpack_from("<H", data, at)[0]
    target = ""
    if flags & HAS_LINK_INFO:
        info_size, header_size, _, _, base, _, suffix = struct.unpack_from("<7I", data, at)
        if header_size >= 0x24:
            base_wide = struct.unpack_from("<I", data, at + 0x1C)[0]
            target = c_string(data, at + base_wide, True) if base_wide else ""
        if not target and base:
            target = c_string(data, at + base, False) + c_string(data, at + suffix, False)
        at += info_size
    if "?" in target and items:
        target = items
    strings = {}
    for bit, name in STRINGS:
        if flags & bit:
            count = struct.unpack_from("<H", data, at)[0]
            at += 2
            width = 2 if flags & IS_UNICODE else 1
            raw = data[at:at + count * width]
            strings[name] = raw.decode("utf-16-le" if width == 2 else "cp1252")
            at += count * width
    return target, strings.get("working folder", "")


if __name__ == "__main__":
    target, folder = read(open(sys.argv[1], "rb").read())
    print(target)
    print(folder)
