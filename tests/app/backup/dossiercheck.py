"""Reads an audit-dossier archive with Python's zipfile.

dossiercheck.py ARCHIVE
Tests every entry (testzip) and prints one line an entry: the name (UTF-8 when flagged, else in
the OEM code page 852), "|", and the compression method. Exits non-zero when an entry is bad.
"""
import sys
import zipfile


def entry_name(info):
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("cp852")


with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    assert bad is None, "bad entry %r" % bad
    for info in z.infolist():
        sys.stdout.buffer.write(("%s|%d\n" % (entry_name(info), info.compress_type)).encode("utf-8"))
