#!/usr/bin/env python3
"""Independent check of an .ob1 container with Python's struct, zlib and bz2.

ob1check.py CONTAINER SOURCE
The header must hold the marker "<WELBZ2>", the file's length (low 32 bits) and the CRC register
over bytes 16 to the end (the complement of zlib's CRC-32 of them); the payload must start with
"BZh9" and be exactly one bzip2 stream (nothing left over after its end) whose content equals
SOURCE byte for byte. Works in chunks, so files of any size can be checked. Prints "OK" or the
failures, one a line, and exits 1 on failure.
"""
import bz2, os, struct, sys, zlib

CHUNK = 1 << 20
container, source = sys.argv[1], sys.argv[2]
errors = []
size = os.path.getsize(container)
with open(container, "rb") as f, open(source, "rb") as src:
    head = f.read(16)
    if len(head) < 16:
        errors.append("shorter than its header: %d bytes" % len(head))
    else:
        marker, length, crc = struct.unpack("<8sII", head)
        if marker != b"<WELBZ2>":
            errors.append("marker %r" % marker)
        if length != size & 0xFFFFFFFF:
            errors.append("length field %d, file size %d" % (length, size))
        if f.read(4) != b"BZh9":
            errors.append("payload does not start with BZh9")
        f.seek(16)
        dec = bz2.BZ2Decompressor()
        reg = 0
        at = 0
        trailing = 0
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            reg = zlib.crc32(chunk, reg)
            if dec.eof:
                trailing += len(chunk)
                continue
            out = dec.decompress(chunk)
            if src.read(len(out)) != out:
                errors.append("content differs from the source within bytes %d to %d" % (at, at + len(out)))
                break
            at += len(out)
        if crc != reg ^ 0xFFFFFFFF:
            if not errors:
                errors.append("CRC field %08X, expected %08X" % (crc, reg ^ 0xFFFFFFFF))
        if not errors:
            if not dec.eof:
                errors.append("bzip2 stream not ended")
            elif dec.unused_data or trailing:
                errors.append("%d bytes after the end of the bzip2 stream" % (len(dec.unused_data) + trailing))
            elif src.read(1):
                errors.append("content ends at byte %d, before the source's end" % at)
if errors:
    print("\n".join(errors))
    sys.exit(1)
print("OK")
