#!/usr/bin/env python3
"""Makes a rendered skin picture smaller without changing one pixel: optipng
re-encodes it (colour type and bit depth reduced where the pixels allow, the
best of its filter and deflate trials kept, metadata dropped), then both files
are decoded to 8-bit RGBA and compared byte for byte. A picture whose pixels
differ fails the build instead of being shipped.

    optimise_png.py --optipng PATH --convert PATH --in RENDERED.png --out SHIPPED.png
    optimise_png.py --convert PATH --compare A.png B.png    (exit 1 when the pixels differ)
"""
import argparse
import os
import subprocess
import sys


def rgba(convert, path):
    """The picture's size and its pixels as 8-bit RGBA rows."""
    size = subprocess.run([convert, "png:" + path, "-format", "%w %h", "info:"], check=True,
                          capture_output=True).stdout.decode().split()
    pixels = subprocess.run([convert, "png:" + path, "-depth", "8", "rgba:-"], check=True,
                            capture_output=True).stdout
    return tuple(int(v) for v in size), pixels


def same_pixels(convert, a, b):
    (size_a, pixels_a), (size_b, pixels_b) = rgba(convert, a), rgba(convert, b)
    if size_a != size_b:
        return "sizes differ: %dx%d against %dx%d" % (size_a + size_b)
    if pixels_a != pixels_b:
        first = next(i for i in range(len(pixels_a)) if pixels_a[i] != pixels_b[i]) // 4
        return "pixel %d,%d differs" % (first % size_a[0], first // size_a[0])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--optipng")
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
    temporary = args.out + ".tmp.png"
    if os.path.exists(temporary):
        os.remove(temporary)
    subprocess.run([args.optipng, "-quiet", "-o2", "-strip", "all", "-out", temporary, args.source], check=True)
    problem = same_pixels(args.convert, args.source, temporary)
    if problem:
        os.remove(temporary)
        sys.exit("optimise_png: %s changed while it was optimised (%s)" % (args.source, problem))
    if os.path.getsize(temporary) >= os.path.getsize(args.source):
        os.remove(temporary)
        with open(args.source, "rb") as f, open(temporary, "wb") as g:
            g.write(f.read())
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
