#!/usr/bin/env python3
"""The skin picture optimiser's result cache: a result is taken from the cache
when the rendered picture is the same, a cached file with other pixels is
never shipped (it is made again and replaced), entries no build used for long
are removed while the one in use is renewed, a cache that cannot be written
still gives the picture, and zopflipng's pass makes the file smaller than
optipng's alone.

    optimise_cache.py OPTIMISE_PNG.py OPTIPNG ZOPFLIPNG CONVERT
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402

optimise, optipng, zopflipng, convert = sys.argv[1:5]


def run(tmp, source, out, cache=None, zopfli=True):
    cmd = [sys.executable, optimise, "--optipng", optipng, "--convert", convert, "--in", source, "--out", out]
    if zopfli:
        cmd += ["--zopflipng", zopflipng]
    if cache:
        cmd += ["--cache", cache]
    return subprocess.run(cmd, capture_output=True, text=True)


def same(a, b):
    return subprocess.run([sys.executable, optimise, "--convert", convert, "--compare", a, b],
                          capture_output=True).returncode == 0


def picture(path, spec):
    # A gradient with a soft disc: enough detail for the compressors to differ.
    subprocess.run([convert, "-size", "96x64", spec, "-fill", "#3070c080", "-draw", "circle 40,30 40,4",
                    "png32:" + path], check=True)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "rendered.png")
        other = os.path.join(tmp, "other.png")
        picture(source, "gradient:#f4f8ff-#1d4f91")
        picture(other, "gradient:#ff0000-#00ff00")
        cache = os.path.join(tmp, "cache")

        # First run: optimised, same pixels, one cached file.
        out1 = os.path.join(tmp, "out1.png")
        r = run(tmp, source, out1, cache)
        check(r.returncode == 0, "first run succeeds: %s" % r.stderr)
        check(same(source, out1), "first result has the rendered pixels")
        cached = glob.glob(os.path.join(cache, "*", "*.png"))
        check(len(cached) == 1, "one cached result, got %r" % cached)
        if len(cached) != 1:
            return outcome()
        cached = cached[0]
        check(open(cached, "rb").read() == open(out1, "rb").read(), "the cache holds the shipped bytes")

        # zopflipng's pass beats optipng alone on this picture.
        plain = os.path.join(tmp, "plain.png")
        r = run(tmp, source, plain, zopfli=False)
        check(r.returncode == 0, "optipng-only run succeeds: %s" % r.stderr)
        check(os.path.getsize(out1) < os.path.getsize(plain),
              "zopflipng result smaller: %d against optipng's %d" % (os.path.getsize(out1), os.path.getsize(plain)))

        # A cached file with the same pixels is shipped as it is (no new work):
        # the unoptimised rendering stands in as a recognisable cached result.
        with open(source, "rb") as f, open(cached, "wb") as g:
            g.write(f.read())
        out2 = os.path.join(tmp, "out2.png")
        r = run(tmp, source, out2, cache)
        check(r.returncode == 0, "cached run succeeds: %s" % r.stderr)
        check(open(out2, "rb").read() == open(source, "rb").read(), "the cached file is what is shipped")

        # A cached file with other pixels (or not a picture at all) is made again.
        for label, bad in (("other pixels", open(other, "rb").read()), ("not a PNG", b"garbage")):
            with open(cached, "wb") as g:
                g.write(bad)
            out3 = os.path.join(tmp, "out3.png")
            r = run(tmp, source, out3, cache)
            check(r.returncode == 0, "%s: run succeeds: %s" % (label, r.stderr))
            check(same(source, out3), "%s: the shipped picture has the rendered pixels" % label)
            check("made again" in r.stderr, "%s: the stale entry is reported: %r" % (label, r.stderr))
            check(open(cached, "rb").read() == open(out1, "rb").read(), "%s: the cache entry is replaced" % label)

        # Entries unused for long and interrupted stores go; the entry in use
        # is renewed, recent ones and files outside the cache's layout stay.
        day = 86400
        planted = {  # path: (age in days, kept)
            cached: (200, True),
            os.path.join(cache, "zz", "f" * 64 + ".png"): (200, False),
            os.path.join(cache, "zz", "e" * 64 + ".png"): (10, True),
            os.path.join(cache, "zz", "tmpold.tmp"): (2, False),
            os.path.join(cache, "zz", "tmpnew.tmp"): (0, True),
            os.path.join(cache, "notes", "old.png"): (200, True),
        }
        for path, (age, _) in planted.items():
            if path != cached:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as g:
                    g.write(b"x")
            then = time.time() - age * day
            os.utime(path, (then, then))
        out5 = os.path.join(tmp, "out5.png")
        r = run(tmp, source, out5, cache)
        check(r.returncode == 0, "pruning run succeeds: %s" % r.stderr)
        for path, (age, kept) in planted.items():
            check(os.path.exists(path) == kept, "%s (%d days old) %s" %
                  (os.path.relpath(path, cache), age, "kept" if kept else "removed"))
        check(os.path.exists(cached) and time.time() - os.path.getmtime(cached) < day,
              "the entry in use is renewed")

        # A cache folder that cannot be created costs time, not the picture.
        blocker = os.path.join(tmp, "blocker")
        open(blocker, "w").close()
        out4 = os.path.join(tmp, "out4.png")
        r = run(tmp, source, out4, os.path.join(blocker, "cache"))
        check(r.returncode == 0, "unwritable cache: run succeeds: %s" % r.stderr)
        check(same(source, out4), "unwritable cache: the picture is shipped")
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
