"""Just enough of the PE format to check what a Windows build ships: the subsystem, the DLLs
a file imports and the resources it carries."""

import struct

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE file")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        self.machine, nsections = struct.unpack_from("<HH", d, pe + 4)
        opt_size = struct.unpack_from("<H", d, pe + 20)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", d, opt)[0]
        if magic != 0x20B:
            raise ValueError(f"{path}: not a 64-bit PE file")
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        dirs = opt + 112
        self.dirs = [struct.unpack_from("<II", d, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((va, max(vsize, rawsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} outside every section")

    def cstring(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def imports(self):
        """Names of the DLLs this file imports, normal and delay-loaded."""
        names = []
        rva, size = self.dirs[1]
        if rva:
            o = self.offset(rva)
            while True:
                name_rva = struct.unpack_from("<I", self.data, o + 12)[0]
                if not name_rva:
                    break
                names.append(self.cstring(name_rva))
                o += 20
        rva, size = self.dirs[13]
        if rva:
            o = self.offset(rva)
            while True:
                name_rva = struct.unpack_from("<I", self.data, o + 4)[0]
                if not name_rva:
                    break
                names.append(self.cstring(name_rva))
                o += 32
        return names

    def resources(self):
        """{type: {id: [bytes, ...]}} with integer types and ids (names as strings)."""
        rva, size = self.dirs[2]
        out = {}
        if not rva:
            return out
        base = self.offset(rva)
        d = self.data

        def entries(o):
            named, numbered = struct.unpack_from("<HH", d, o + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", d, o + 16 + 8 * i)
                if ident & 0x80000000:
                    so = base + (ident & 0x7FFFFFFF)
                    n = struct.unpack_from("<H", d, so)[0]
                    ident = d[so + 2:so + 2 + 2 * n].decode("utf-16-le")
                yield ident, target

        for rtype, t in entries(base):
            for rid, n in entries(base + (t & 0x7FFFFFFF)):
                for _lang, leaf in entries(base + (n & 0x7FFFFFFF)):
                    data_rva, data_size = struct.unpack_from("<II", d, base + leaf)
                    o = self.offset(data_rva)
                    out.setdefault(rtype, {}).setdefault(rid, []).append(d[o:o + data_size])
        return out
