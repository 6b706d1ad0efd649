#!/usr/bin/env python3
"""Copies the sample product's staged install folder and adds one large file,
data/corpus/bulk.dat (96 MiB drawn from 16 letters with a fixed seed: it packs
to about half its size and takes the installer a few seconds to unpack), so
that a question answered while the payload is written lands inside it.

    make_bulk_stage.py <stage> <out folder> <stamp file>
"""
import os
import random
import shutil
import sys


def main():
    src, out, stamp = sys.argv[1:4]
    if os.path.exists(out):
        shutil.rmtree(out)
    shutil.copytree(src, out)
    folder = os.path.join(out, "data", "corpus")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(26)
    letters = b"abcdefghijklmnop"
    with open(os.path.join(folder, "bulk.dat"), "wb") as f:
        for _ in range(96):
            f.write(bytes(letters[b & 15] for b in rng.randbytes(1 << 20)))
    stat = os.stat(os.path.join(src, "licence.txt"))
    os.utime(os.path.join(folder, "bulk.dat"), ns=(stat.st_mtime_ns, stat.st_mtime_ns))
    open(stamp, "w").close()


if __name__ == "__main__":
    main()
