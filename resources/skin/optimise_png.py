#!/usr/bin/env python3
"""Makes a rendered skin picture smaller without changing one pixel: optipng
re-encodes it (colour type and bit depth reduced where the pixels allow, the
best of its filter and deflate trials kept, metadata dropped), zopflipng
deflates optipng's result again with its slower, denser compressor, and the
smallest file is kept. Every candidate is decoded to 8-bit RGBA and compared
byte for byte with the rendered picture; one whose pixels differ is never
shipped (the build fails).

zopflipng costs seconds per picture, so results are kept in a cache folder
outside the build tree, under the hash of the rendered picture and of the
settings below: a rebuild, another build tree or a CI run on the same machine
takes them from there. A cached file is checked like a new one; one that does
not decode to the rendered pixels is thrown away and made again. Every use
of an entry renews its time; entries no build has used for KEEP_DAYS days
(pictures of artwork changed since) and files left by an interrupted store
are removed, so the cache holds about what the builds on this machine use.

    optimise_png.py --optipng PATH [--zopflipng PATH] [--cache DIR] --convert PATH
                    --in RENDERED.png --out SHIPPED.png
    optimise_png.py --convert PATH --compare A.png B.png    (exit 1 when the pixels differ)
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

OPTIPNG_ARGS = ["-quiet", "-o2", "-strip", "all"]
# zopflipng's own iteration counts (15 for small pictures, 5 for large): one
# iteration takes two thirds of the time and leaves the pictures 0.5 % larger.
ZOPFLIPNG_ARGS = ["-y"]
# How long an entry that no build uses stays in the cache.
KEEP_DAYS = 90


def rgba(convert, path):
    """The picture's size and its pixels as 8-bit RGBA rows."""
    size = subprocess.run([convert, "png:" + path, "-format", "%w %h", "info:"], check=True,
                          capture_output=True).stdout.decode().split()
    pixels = subprocess.run([convert, "png:" + path, "-depth", "8", "rgba:-"], check=True,
                            capture_output=True).stdout
    return tuple(int(v) for v in size), pixels


def same_pixels(convert, a, b, reference=None):
    """None when a and b decode to the same pixels, else what differs.
    reference: a's rgba() when the caller has it already."""
    size_a, pixels_a = reference or rgba(convert, a)
    try:
        size_b, pixels_b = rgba(convert, b)
    except subprocess.CalledProcessError:
        return "does not decode"
    if size_a != size_b:
        return "sizes differ: %dx%d against %dx%d" % (size_a + size_b)
    if pixels_a != pixels_b:
        first = next(i for i in range(len(pixels_a)) if pixels_a[i] != pixels_b[i]) // 4
        return "pixel %d,%d differs" % (first % size_a[0], first // size_a[0])
    return None


def cache_key(source, use_zopfli):
    h = hashlib.sha256()
    h.update(repr((OPTIPNG_ARGS, ZOPFLIPNG_ARGS if use_zopfli else None)).encode())
    with open(source, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def store(cache_file, path):
    """Puts a result into the cache; a cache that cannot be written only costs time."""
    try:
        os.makedirs(os.path.dirname(cache_file), exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(cache_file), suffix=".tmp")
        with os.fdopen(fd, "wb") as g, open(path, "rb") as f:
            shutil.copyfileobj(f, g)
        os.replace(temporary, cache_file)
    except OSError as e:
        print("optimise_png: not cached (%s)" % e, file=sys.stderr)


def renew(cache_file):
    try:
        os.utime(cache_file)
    except OSError:
        pass


def prune(cache, now=None):
    """Removes entries unused for KEEP_DAYS days and stores interrupted more
    than a day ago. What cannot be removed stays: it only costs room."""
    now = time.time() if now is None else now
    try:
        folders = [e.path for e in os.scandir(cache) if e.is_dir(follow_symlinks=False) and len(e.name) == 2]
    except OSError:
        return
    for folder in folders:
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for e in entries:
            try:
                if not e.is_file(follow_symlinks=False):
                    continue
                age = now - e.stat(follow_symlinks=False).st_mtime
                if (e.name.endswith(".png") and age > KEEP_DAYS * 86400) or \
                        (e.name.endswith(".tmp") and age > 86400):
                    os.remove(e.path)
            except OSError:
                pass


def optimise(args, reference, work):
    """The smallest of the rendered picture, optipng's and zopflipng's files
    that decodes to the rendered pixels."""
    best = args.source
    candidate = os.path.join(work, "optipng.png")
    subprocess.run([args.optipng] + OPTIPNG_ARGS + ["-out", candidate, args.source], check=True)
    problem = same_pixels(args.convert, args.source, candidate, reference)
    if problem:
        sys.exit("optimise_png: %s changed while optipng optimised it (%s)" % (args.source, problem))
    if os.path.getsize(candidate) < os.path.getsize(best):
        best = candidate
    if args.zopflipng:
        again = os.path.join(work, "zopflipng.png")
        subprocess.run([args.zopflipng] + ZOPFLIPNG_ARGS + [best, again], check=True, stdout=subprocess.DEVNULL)
        if not os.path.isfile(again):  # nothing better found
            return best
        problem = same_pixels(args.convert, args.source, again, reference)
        if problem:
            sys.exit("optimise_png: %s changed while zopflipng optimised it (%s)" % (args.source, problem))
        if os.path.getsize(again) < os.path.getsize(best):
            best = again
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--optipng")
    parser.add_argument("--zopflipng")
    parser.add_argument("--cache", help="folder for results, shared between builds")
    parser.add_argument("--convert", required=True, help="ImageMagick's convert")
    parser.add_argument("--in", dest="source")
    parser.add_argument("--out")
    parser.add_argument("--compare", nargs=2, metavar="PNG")
    args = parser.parse_args()

    if args.compare:
        problem = same_pixels(args.convert, *args.compare)
        if problem:
            print("%s and %s: %s" % (args.compare[0], args.compare[1], problem), file=sys.stderr)
            return 1
        return 0

    if not (args.optipng and args.source and args.out):
        parser.error("--optipng, --in and --out are needed")
    reference = rgba(args.convert, args.source)
    cache_file = None
    if args.cache:
        key = cache_key(args.source, bool(args.zopflipng))
        cache_file = os.path.join(args.cache, key[:2], key + ".png")
    temporary = args.out + ".tmp.png"
    if cache_file and os.path.isfile(cache_file):
        shutil.copyfile(cache_file, temporary)
        problem = same_pixels(args.convert, args.source, temporary, reference)
        if not problem:
            os.replace(temporary, args.out)
            renew(cache_file)
            prune(args.cache)
            return 0
        print("optimise_png: cached %s for %s is not the same picture (%s); made again"
              % (cache_file, args.source, problem), file=sys.stderr)
        os.remove(temporary)
        try:
            os.remove(cache_file)
        except OSError:
            pass
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.out))) as work:
        best = optimise(args, reference, work)
        if cache_file:
            store(cache_file, best)
        shutil.copyfile(best, temporary)
    os.replace(temporary, args.out)
    if cache_file:
        prune(args.cache)
    return 0


if __name__ == "__main__":
    sys.exit(main())
