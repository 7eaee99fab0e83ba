"""Reads a stand-alone archive and its manifest with independent tools.

standalonecheck.py ARCHIVE OUTDIR PASSWORD [NAME ...]
  Reads the archive with zipfile (the password, when not empty, in code page 1250) and extracts
  every entry, or only the NAMEs, into OUTDIR under its real name (UTF-8 when flagged, else code
  page 852). Prints the entry names, one per line, in archive order.

standalonecheck.py --manifest FILE
  Reads an opened manifest (code page 1250 bytes of a comma text) with the csv module and prints
  its lines, one per line.
"""
import csv
import os
import sys
import zipfile


def entry_name(info):
    if info.flag_bits & 0x800:
        return info.filename
    return info.filename.encode("cp437").decode("cp852")


def read_archive(archive, outdir, password, only):
    with zipfile.ZipFile(archive) as z:
        if password:
            z.setpassword(password.encode("cp1250"))
        names = []
        for info in z.infolist():
            name = entry_name(info)
            names.append(name)
            if only and name not in only:
                continue
            target = os.path.join(outdir, *name.rstrip("/").split("/"))
            if name.endswith("/"):
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with z.open(info) as src, open(target, "wb") as dst:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    dst.write(chunk)
        sys.stdout.write("".join(n + "\n" for n in names))


def read_manifest(path):
    with open(path, "rb") as f:
        text = f.read().decode("cp1250")
    rows = list(csv.reader([text], delimiter=",", quotechar='"', skipinitialspace=True))
    sys.stdout.write("".join(line + "\n" for line in rows[0]))


if __name__ == "__main__":
    if sys.argv[1] == "--manifest":
        read_manifest(sys.argv[2])
    else:
        read_archive(sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4:]))
