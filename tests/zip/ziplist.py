#!/usr/bin/env python3
"""Lists archives with Python's zipfile: ziplist.py [--encoding E] ARCHIVE...

For each archive a line "== ARCHIVE", then one line an entry, fields separated by "|":
name|file_size|compress_size|CRC|header_offset|flag_bits
Names are decoded as zipfile does (UTF-8 with flag bit 11, else the code page given)."""
import sys, zipfile

args = sys.argv[1:]
enc = None
if args[:1] == ["--encoding"]:
    enc, args = args[1], args[2:]
for path in args:
    print("== " + path)
    with zipfile.ZipFile(path, metadata_encoding=enc) as z:
        for i in z.infolist():
            print("%s|%d|%d|%08X|%d|%d" % (i.filename, i.file_size, i.compress_size, i.CRC, i.header_offset, i.flag_bits))
