#!/usr/bin/env python3
"""Archive layouts that other writers make or that damage leaves, for the update tests.

layouts.py prefix IN OUT N    N bytes in front of IN, its offsets not counting them
layouts.py rotate IN OUT      IN's central directory with its last record listed first
layouts.py variants IN OUT    OUT-rotated.zip, OUT-prefix.zip and OUT-rotated-prefix.zip of IN
layouts.py sizeoff IN OUT     IN with the end record's directory size one too large
layouts.py dups OUT           b.txt, a.txt ("version one"), a.txt ("version two"), z.txt
layouts.py cases OUT          README and readme
layouts.py names OUT          names of other writers, stored: 8-bit names without the UTF-8 flag
                              that differ in case only (0x8E and 0x84), UTF-8 names that differ in
                              case only, UTF-8 bytes without the flag, a name given otherwise by
                              a Unicode path field, a name whose hash is that of
                              f0729192.txt, and one name twice
layouts.py zip64 OUT          one small entry with a forced Zip64 field, one plain entry
layouts.py trap OUT           a stored streamed entry whose data hold a data descriptor that fits
                              and a local header behind it; no central directory
"""
import struct, sys, warnings, zipfile, zlib


def end_record(data):
    at = data.rfind(b"PK\x05\x06")
    assert at >= 0
    return at


def directory_span(data):
    """Start and end of the central directory, found back from the end records."""
    end = end_record(data)
    size = struct.unpack_from("<I", data, end + 12)[0]
    stop = end
    if data[end - 20:end - 16] == b"PK\x06\x07":
        stop = end - 20 - 56
        assert data[stop:stop + 4] == b"PK\x06\x06"
        size = struct.unpack_from("<Q", data, stop + 40)[0]
    return stop - size, stop


def rotate(data):
    start, stop = directory_span(data)
    records, p = [], start
    while p < stop:
        assert data[p:p + 4] == b"PK\x01\x02"
        n, e, c = struct.unpack_from("<HHH", data, p + 28)
        records.append(data[p:p + 46 + n + e + c])
        p += 46 + n + e + c
    assert len(records) >= 2
    records = records[-1:] + records[:-1]
    return data[:start] + b"".join(records) + data[stop:]


def noise(n):
    out, x = bytearray(), 12345
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(0x41 + x % 26)  # letters: no signature can appear
    return bytes(out[:n])


def main():
    cmd = sys.argv[1]
    if cmd == "prefix":
        data = open(sys.argv[2], "rb").read()
        open(sys.argv[3], "wb").write(noise(int(sys.argv[4])) + data)
    elif cmd == "rotate":
        data = open(sys.argv[2], "rb").read()
        open(sys.argv[3], "wb").write(rotate(data))
    elif cmd == "variants":
        data = open(sys.argv[2], "rb").read()
        out = sys.argv[3]
        open(out + "-rotated.zip", "wb").write(rotate(data))
        open(out + "-prefix.zip", "wb").write(noise(1000) + data)
        open(out + "-rotated-prefix.zip", "wb").write(noise(1000) + rotate(data))
    elif cmd == "sizeoff":
        data = bytearray(open(sys.argv[2], "rb").read())
        end = end_record(data)
        struct.pack_into("<I", data, end + 12, struct.unpack_from("<I", data, end + 12)[0] + 1)
        open(sys.argv[3], "wb").write(data)
    elif cmd == "dups":
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("b.txt", b"bee " * 50)
            z.writestr("a.txt", b"version one " * 40)
            z.writestr("a.txt", b"version two " * 30)
            z.writestr("z.txt", b"zed " * 20)
    elif cmd == "cases":
        with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("README", b"upper case readme " * 20)
            z.writestr("readme", b"lower case readme " * 25)
    elif cmd == "names":
        upath = b"m\xc3\xa1s.txt"
        upath_extra = struct.pack("<HHBI", 0x7075, 5 + len(upath), 1, zlib.crc32(b"alt.txt")) + upath
        entries = [
            (b"\x8e.txt", 0, b"", b"upper 8-bit " * 9),
            (b"\x84.txt", 0, b"", b"lower 8-bit " * 11),
            ("ÁRVÍZ.txt".encode(), 0x800, b"", b"upper flood " * 7),
            ("árvíz.txt".encode(), 0x800, b"", b"lower flood " * 5),
            ("tűz.txt".encode(), 0, b"", b"utf-8 without its flag " * 3),
            (b"alt.txt", 0, upath_extra, b"named by its unicode path field " * 2),
            (b"f0132789.txt", 0, b"", b"its name's hash is that of f0729192.txt " * 4),
            (b"d.txt", 0, b"", b"the first d"),
            (b"d.txt", 0, b"", b"the second d"),
        ]
        out, central = b"", b""
        for name, flags, extra, data in entries:
            crc = zlib.crc32(data)
            at = len(out)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, 0, 0x21, crc, len(data), len(data),
                               len(name), len(extra)) + name + extra + data
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 0, 0, 0x21, crc, len(data),
                                   len(data), len(name), len(extra), 0, 0, 0, 0x20, at) + name + extra
        out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                                     len(out), 0)
        open(sys.argv[2], "wb").write(out)
    elif cmd == "zip64":
        with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("forced.txt", "w", force_zip64=True) as f:
                f.write(b"entry with a local Zip64 field " * 20)
            z.writestr("plain.txt", b"plain entry " * 20)
    elif cmd == "trap":
        # victim.bin, stored with a data descriptor: its data start with 4 bytes and a descriptor
        # that counts exactly them, then a local header of evil.txt whose size runs to the end of
        # the file; victim.bin's own descriptor follows its data. Two readings fit: a 4-byte
        # victim.bin and evil.txt, or the whole victim.bin.
        head = b"ABCD"
        inner_desc = struct.pack("<IIII", 0x08074B50, zlib.crc32(head), 4, 4)
        rest = b"the rest of the victim's data " * 3
        evil_size = len(rest) + 16
        evil_header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, 0, evil_size, evil_size, 8, 0) + b"evil.txt"
        body = head + inner_desc + evil_header + rest
        victim = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 0, 0, 0x21, 0, 0, 0, 10, 0) + b"victim.bin" + body
        victim += struct.pack("<IIII", 0x08074B50, zlib.crc32(body), len(body), len(body))
        open(sys.argv[2], "wb").write(victim)
    else:
        raise SystemExit("unknown command " + cmd)


main()
