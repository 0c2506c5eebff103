"""Just enough of the PE format (PE32 and PE32+) to check what idlespin.exe promises."""
import struct


class PE:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:2] != b"MZ":
            raise ValueError(f"{path}: no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: no PE signature")
        (self.machine, nsections, self.timestamp, _, _, optsize,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic not in (0x10B, 0x20B):
            raise ValueError(f"{path}: unknown optional header {self.magic:#x}")
        wide = self.magic == 0x20B  # PE32+: 64-bit addresses
        self.thunk = 8 if wide else 4
        self.image_base, = struct.unpack_from("<Q" if wide else "<I", data,
                                              opt + (24 if wide else 28))
        (self.os_version, self.image_version, self.subsystem_version
         ) = [struct.unpack_from("<HH", data, opt + off) for off in (40, 44, 48)]
        self.checksum, self.subsystem, self.dll_characteristics = \
            struct.unpack_from("<IHH", data, opt + 64)
        dirs = opt + (112 if wide else 96)
        ndirs, = struct.unpack_from("<I", data, dirs - 4)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i)
                     for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            s = opt + optsize + 40 * i
            name = data[s:s + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            flags, = struct.unpack_from("<I", data, s + 36)
            self.sections.append((name, va, vsize, rawptr, rawsize, flags))

    def offset(self, rva):
        for _, va, vsize, rawptr, rawsize, _ in self.sections:
            if va <= rva < va + max(vsize, rawsize):
                return rawptr + rva - va
        raise ValueError(f"RVA {rva:#x} is in no section")

    def cstr(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def imports(self):
        """{dll: {function: virtual address of its import address slot}}"""
        result = {}
        rva = self.dirs[1][0]
        while rva:
            lookup, _, _, name, iat = struct.unpack_from(
                "<IIIII", self.data, self.offset(rva))
            if not name:
                break
            funcs = result.setdefault(self.cstr(name), {})
            table, i = lookup or iat, 0
            size, by_ordinal = self.thunk, 1 << (8 * self.thunk - 1)
            while True:
                entry, = struct.unpack_from("<Q" if size == 8 else "<I",
                                            self.data, self.offset(table + size * i))
                if not entry:
                    break
                fname = (f"#{entry & 0xFFFF}" if entry & by_ordinal
                         else self.cstr(entry + 2))
                funcs[fname] = self.image_base + iat + size * i
                i += 1
            rva += 20
        return result
