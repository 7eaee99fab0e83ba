"""Reads an OB2 package with independent tools and checks its .ob1 container.

ob2check.py PACKAGE OUTDIR
  - the package is read with zipfile (testzip); its first entry must be the container, stored;
  - the container's header is read with struct: marker, length, CRC register (zlib's CRC-32 of
    the bytes after the header, complemented);
  - the payload must be one bzip2 stream of block size 9 that bz2 reads with nothing left over;
    bzip2 -dc must give the same bytes;
  - the decompressed backup is written to OUTDIR/backup.gbk.
Prints the entry names (UTF-8 when flagged, else code page 852), one per line, the container
first, then "compress_type=N" of the container. Exits non-zero with a message when a check fails.
"""
import bz2
import os
import struct
import subprocess
import sys
import zipfile
import zlib


def entry_name(info):
    """The entry's name: UTF-8 when flagged, else in the OEM code page 852."""
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("cp852")


def main():
    package, outdir = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(package) as z:
        bad = z.testzip()
        assert bad is None, "bad entry %r" % bad
        infos = z.infolist()
        first = infos[0]
        assert first.filename == os.path.basename(package) + ".ob1", first.filename
        data = z.read(first)
    marker, length, crc = struct.unpack("<8sII", data[:16])
    assert marker == b"<WELBZ2>", marker
    assert length == len(data) & 0xFFFFFFFF, (length, len(data))
    assert crc == zlib.crc32(data[16:]) ^ 0xFFFFFFFF, (hex(crc), hex(zlib.crc32(data[16:])))
    payload = data[16:]
    assert payload[:4] == b"BZh9", payload[:4]
    d = bz2.BZ2Decompressor()
    backup = d.decompress(payload)
    assert d.eof and d.unused_data == b"", "not exactly one bzip2 stream"
    viatool = subprocess.run(["bzip2", "-dc"], input=payload, stdout=subprocess.PIPE, check=True).stdout
    assert viatool == backup, "bzip2 -dc differs from bz2"
    with open(os.path.join(outdir, "backup.gbk"), "wb") as f:
        f.write(backup)
    for i in infos:
        print(entry_name(i))
    print("compress_type=%d" % first.compress_type)


if __name__ == "__main__":
    main()
