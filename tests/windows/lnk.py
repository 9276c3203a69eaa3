#!/usr/bin/env python3
"""Reads a Windows shortcut (.lnk, the Shell Link Binary File Format) and prints two lines: the
target's local path and the working folder. Usage: lnk.py <file.lnk>"""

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


def read(data):
    size, clsid, flags = struct.unpack_from("<I16sI", data, 0)
    if size != 0x4C or clsid != LINK_CLSID:
        raise ValueError("not a shell link")
    at = size
    if flags & HAS_ID_LIST:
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
