#!/usr/bin/env python3
"""Writes the reader's fixture archives with Python's zipfile into the folder given.

plain.zip      three entries (a folder, an empty file, text) and an archive comment
utf8.zip       non-ASCII names (flag bit 11)
zip64.zip      Zip64 records and extras forced on small entries
many.zip       70,000 empty entries (Zip64 count), only with --many
stream.zip     written to a non-seekable stream: data descriptors
extras.zip     one entry with an unknown extra field and an entry comment
longs.zip      an entry with a 300-byte local extra area, an entry with a 300-byte name
empty.zip      no entries
"""
import io, os, sys, zipfile

out = sys.argv[1]
p = lambda n: os.path.join(out, n)

with zipfile.ZipFile(p("plain.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("dir/", b"")
    z.writestr("dir/empty.txt", b"")
    z.writestr("dir/text.txt", b"hello reader\n" * 200)
    z.comment = b"archive comment"

with zipfile.ZipFile(p("utf8.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("árvíztűrő tükörfúrógép.txt", "ősz".encode())
    z.writestr("漢字/名前.txt", b"kanji")

# The trick of CPython's own tests: tiny limits make zipfile write every Zip64 record.
zipfile.ZIP64_LIMIT = 10
zipfile.ZIP_FILECOUNT_LIMIT = 2
with zipfile.ZipFile(p("zip64.zip"), "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    for i in range(3):
        with z.open("f%d.txt" % i, "w", force_zip64=True) as f:
            f.write(b"zip64 entry %d " % i * 50)
zipfile.ZIP64_LIMIT = (1 << 31) - 1
zipfile.ZIP_FILECOUNT_LIMIT = (1 << 16) - 1

if "--many" in sys.argv:
    with zipfile.ZipFile(p("many.zip"), "w", zipfile.ZIP_STORED) as z:
        for i in range(70000):
            z.writestr("e%05d" % i, b"")


class NoSeek(io.RawIOBase):
    def __init__(self, f):
        self.f = f
    def writable(self):
        return True
    def write(self, b):
        return self.f.write(b)


with open(p("stream.zip"), "wb") as raw:
    with zipfile.ZipFile(NoSeek(raw), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("one.txt", b"first entry " * 30)
        z.writestr("two.txt", b"second entry " * 40)

with zipfile.ZipFile(p("extras.zip"), "w", zipfile.ZIP_STORED) as z:
    zi = zipfile.ZipInfo("x.txt")
    zi.extra = b"\x34\x12\x04\x00abcd"
    zi.comment = b"entry comment"
    z.writestr(zi, b"data of x")
    z.writestr("y.txt", b"data of y")

with zipfile.ZipFile(p("longs.zip"), "w", zipfile.ZIP_STORED) as z:
    zi = zipfile.ZipInfo("big-extra.txt")
    zi.extra = b"\x34\x12" + (296).to_bytes(2, "little") + b"e" * 296
    z.writestr(zi, b"entry with a 300-byte extra area")
    z.writestr("n" * 296 + ".txt", b"entry with a 300-byte name")

with zipfile.ZipFile(p("empty.zip"), "w") as z:
    pass
