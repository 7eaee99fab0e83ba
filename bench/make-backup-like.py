#!/usr/bin/env python3
"""Writes SIZE bytes that look like a database backup: runs of similar records (numbers, dates,
Hungarian names padded with blanks, null padding) with stretches of random bytes (stored
documents) in between, about one part in six. The same SIZE gives the same bytes.

    bench/make-backup-like.py SIZE OUT
"""
import random, struct, sys

size, out = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(20240611)
names = [n.encode("cp1250") for n in ("Kovács", "Szabó", "Tóth", "Nagy", "Horváth", "Varga", "Kiss", "Molnár", "Németh", "Farkas")]
items = [n.encode("cp1250") for n in ("Irodaszer", "Bérleti díj", "Szolgáltatás", "Anyag", "Üzemanyag", "Telefon", "Internet", "Könyvelés")]
pads = [b"", b"\0" * 4, b"\0" * 16, b"\0" * 40]
written = 0
record = 0
with open(out, "wb") as f:
    while written < size:
        if rnd.random() < 0.15:
            chunk = rnd.randbytes(rnd.randint(2000, 200000))
        else:
            parts = []
            for _ in range(rnd.randint(50, 2000)):
                record += 1
                text = (rnd.choice(names) + b" " + rnd.choice(items)).ljust(60, b" ")
                body = struct.pack("<BiiqdI", 0, record, rnd.randint(1, 400), rnd.randint(0, 10**9),
                                   rnd.random() * 1e6, 58000 + rnd.randint(0, 3000)) + text + rnd.choice(pads)
                parts.append(struct.pack("<BH", 0x0A, len(body)) + body)
            chunk = b"".join(parts)
        chunk = chunk[: size - written]
        f.write(chunk)
        written += len(chunk)
