#!/usr/bin/env python3
"""Makes the corpora of bench/compare-zip.sh, the same bytes on every run (fixed seeds).

  make-zip-corpus.py tree DIR [MB]   a tree of about MB megabytes (default 300) of text files
                                     (ledger records, prose, logs) and binary files (record pages,
                                     already compressed data), from a few hundred bytes to 30 MB
  make-zip-corpus.py db DIR [MB]     DIR/copy.fdb: one file of MB megabytes (default 1024) laid
                                     out like a database copy: 8 KiB pages of records, indexes,
                                     free space and blobs
  make-zip-corpus.py small DIR [N]   N small text files (default 50,000), 100 bytes to 4 KB, in
                                     folders of 500
  make-zip-corpus.py many ZIP [N]    an archive of N entries (default 1,000,000) of a few bytes
                                     each, written directly (Python's zipfile), for listing
"""
import os
import random
import struct
import sys

WORDS = ("számla könyvelés főkönyv egyenleg tartozik követel áfa nettó bruttó összesen kifizetés "
         "határidő partner szállító vevő raktár készlet leltár bevétel kiadás pénztár bank átutalás "
         "jóváhagyás auditor jelentés mérleg eredmény kimutatás költséghely munkaszám projekt "
         "the of and to in is for on with as by at from this that invoice ledger balance "
         "entry account total net gross tax payment due supplier customer").split()
NAMES = ["Kovács Kft.", "Szabó és Társa Bt.", "Nagy Zrt.", "Tóth Építő Kft.", "Horváth Trade Kft.",
         "Varga Pékség", "Kiss Logisztika Zrt.", "Molnár Informatika Kft.", "Németh Agro Bt."]


def joined(rng, n, piece, measure=lambda text: len(text.encode())):
    """n bytes of pieces made one after the other."""
    out, size = [], 0
    while size < n:
        part = piece(rng)
        out.append(part)
        size += measure(part)
    return "".join(out).encode()[:n]


def ledger(rng, n):
    return joined(rng, n, lambda rng: "%04d-%02d-%02d;%s-%06d;%s;%d %03d,%02d HUF;%s;%d\n" % (
        rng.randint(2019, 2024), rng.randint(1, 12), rng.randint(1, 28), rng.choice(("SZ", "BV", "KP", "VK")),
        rng.randint(0, 999999), rng.choice(NAMES), rng.randint(0, 999), rng.randint(0, 999), rng.randint(0, 99),
        " ".join(rng.choices(WORDS, k=rng.randint(2, 6))), rng.randint(1000, 9999)))


def prose(rng, n):
    return joined(rng, n, lambda rng: " ".join(rng.choices(WORDS, k=rng.randint(30, 120))).capitalize() + ".\n\n")


def log(rng, n):
    return joined(rng, n, lambda rng: "2024-%02d-%02dT%02d:%02d:%02d.%03dZ %s [%s] %s id=%d took=%dms\n" % (
        rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
        rng.randint(0, 999), rng.choice(("INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR")),
        rng.choice(("backup", "sync", "gbak", "webdav", "scheduler")), " ".join(rng.choices(WORDS, k=rng.randint(3, 9))),
        rng.randint(0, 10 ** 7), rng.randint(0, 5000)), measure=len)


def page(rng, number):
    """One 8 KiB page: a header, records of numbers and short strings, then free space."""
    kind = rng.random()
    head = struct.pack("<BBHIIH", 5, 0, 0, number, rng.randint(0, 1 << 30), 0)
    if kind < 0.12:  # a blob page: data that is already compressed
        return head + rng.randbytes(8192 - len(head))
    body = bytearray()
    fill = rng.uniform(0.3, 0.98)
    while len(body) < 8192 * fill - 64:
        if kind < 0.3:  # an index page: keys in order
            body += struct.pack("<IH", number * 1000 + len(body), rng.randint(0, 65535))
        else:
            name = rng.choice(NAMES).encode("cp1250")
            body += struct.pack("<IIdH", rng.randint(1, 200000), rng.randint(20190101, 20241231),
                                round(rng.uniform(0, 10 ** 6), 2), len(name)) + name
            if rng.random() < 0.3:
                body += " ".join(rng.choices(WORDS, k=rng.randint(1, 5))).encode()
    body = bytes(body)[:8192 - len(head)]
    return head + body + bytes(8192 - len(head) - len(body))


def records(rng, n):
    out = bytearray()
    while len(out) < n:
        out += page(rng, len(out) // 8192)
    return bytes(out[:n])


def tree(root, megabytes):
    rng = random.Random(14)
    total, target, i = 0, megabytes * 1000000, 0
    kinds = [("txt", ledger), ("csv", ledger), ("md", prose), ("log", log), ("dat", records), ("jpg", None)]
    while total < target:
        ext, make = rng.choice(kinds)
        # Sizes spread over four orders of magnitude, and now and then a large file: about half
        # the bytes are in files of less than a chunk.
        size = int(10 ** rng.uniform(2.5, 6.3)) if rng.random() > 0.02 else rng.randint(5000000, 30000000)
        size = min(size, target - total + 1)
        data = make(rng, size) if make else rng.randbytes(size)
        folder = os.path.join(root, "év%d" % (2019 + i % 6), "mappa%02d" % rng.randint(0, 19))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fájl%05d.%s" % (i, ext)), "wb") as f:
            f.write(data)
        total += size
        i += 1
    print("%d files, %d bytes" % (i, total))


def db(root, megabytes):
    rng = random.Random(1014)
    os.makedirs(root, exist_ok=True)
    # A pool of 48 MiB of pages, laid out again and again in a shuffled order with new page
    # numbers: repeats lie far beyond deflate's window, so the file compresses like 1 GiB of pages.
    pool = [page(rng, n) for n in range(48 * 128)]
    size = megabytes * 1024 * 1024
    with open(os.path.join(root, "copy.fdb"), "wb") as f:
        written = 0
        while written < size:
            order = list(range(len(pool)))
            rng.shuffle(order)
            block = bytearray()
            for k in order:
                p = bytearray(pool[k])
                p[4:8] = struct.pack("<I", written // 8192 + len(block) // 8192)
                block += p
                if len(block) >= 8 << 20:
                    f.write(block[:size - written])
                    written += min(len(block), size - written)
                    block = bytearray()
                    if written >= size:
                        break
    print("%d bytes" % size)


def small(root, count):
    rng = random.Random(50)
    for i in range(count):
        folder = os.path.join(root, "év%d" % (2019 + i % 6), "mappa%03d" % (i // 500))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "fájl%06d.txt" % i), "wb") as f:
            f.write(ledger(rng, rng.randint(100, 4000)))
    print("%d files" % count)


def many(archive, count):
    import zipfile
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            info = zipfile.ZipInfo("könyvtár%03d/bejegyzés%07d.txt" % (i // 10000, i), (2024, 1, 1, 0, 0, 0))
            z.writestr(info, b"%d\n" % i)
    print("%d entries" % count)


if __name__ == "__main__":
    modes = {"tree": (tree, 300), "db": (db, 1024), "small": (small, 50000), "many": (many, 1000000)}
    if len(sys.argv) < 3 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    make, default = modes[sys.argv[1]]
    make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else default)
