#!/usr/bin/env python3
"""Independent check of an archive with Python's zipfile.

zipcheck.py ARCHIVE [--dir DIR] [--password P] [--all] [--expect NAME=TEXT]... [--list]
Every entry is read (CRC checked). With --dir each file entry must equal DIR/name byte for
byte and each folder entry must be a folder there; with --all every file and folder under DIR
must be in the archive. Names without the UTF-8 flag are decoded as CP852. Prints "OK <count>".
"""
import argparse, os, sys, zipfile

ap = argparse.ArgumentParser()
ap.add_argument("archive")
ap.add_argument("--dir")
ap.add_argument("--password")
ap.add_argument("--all", action="store_true")
ap.add_argument("--expect", action="append", default=[])
ap.add_argument("--list", action="store_true")
ap.add_argument("--encoding", default="cp852")
a = ap.parse_args()

errors = []
with zipfile.ZipFile(a.archive, metadata_encoding=a.encoding) as z:
    pwd = os.fsencode(a.password) if a.password else None  # the bytes as given (ANSI page)
    if pwd:
        z.setpassword(pwd)
    names = []
    expected = {e.partition("=")[0] for e in a.expect}
    for info in z.infolist():
        names.append(info.filename)
        if info.filename in expected:
            continue
        if info.is_dir():
            if a.dir and not os.path.isdir(os.path.join(a.dir, info.filename)):
                errors.append("no folder for " + info.filename)
            continue
        data = z.read(info, pwd=pwd)
        if a.dir:
            path = os.path.join(a.dir, info.filename)
            if not os.path.isfile(path):
                errors.append("no file for " + info.filename)
            elif open(path, "rb").read() != data:
                errors.append("content differs: " + info.filename)
    for e in a.expect:
        name, _, text = e.partition("=")
        if name not in names:
            errors.append("missing " + name)
        elif z.read(name, pwd=pwd) != text.encode("utf-8"):
            errors.append("text differs: " + name)
    if a.all and a.dir:
        want = set()
        for root, dirs, files in os.walk(a.dir):
            rel = os.path.relpath(root, a.dir)
            for d in dirs:
                want.add(os.path.normpath(os.path.join(rel, d)) + "/")
            for f in files:
                want.add(os.path.normpath(os.path.join(rel, f)))
        want = {w[2:] if w.startswith("./") else w for w in want}
        missing = sorted(want - set(names))
        extra = sorted(set(names) - want - expected)
        if missing:
            errors.append("not archived: " + ", ".join(missing))
        if extra:
            errors.append("unexpected: " + ", ".join(extra))
    if z.testzip() is not None:
        errors.append("testzip failed")
    if a.list:
        for n in names:
            print(n)
if errors:
    print("\n".join(errors))
    sys.exit(1)
print("OK", len(names))
