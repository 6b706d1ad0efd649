#!/usr/bin/env python3
"""Every PNG picture in the skin package decodes to exactly the pixels that
rsvg-convert renders from its SVG source at the picture's size: the build's
size optimisation may change bytes, never a pixel.

    pictures_lossless.py SKIN.ZIP RSVG CONVERT COMPARE.py ENTRY=WxH=SVG...
"""
import os
import subprocess
import sys
import tempfile
import zipfile


def main():
    skin, rsvg, convert, compare = sys.argv[1:5]
    checks = [arg.split("=") for arg in sys.argv[5:]]
    if not checks:
        sys.exit("no pictures to check")
    failures = []
    shipped_bytes = rendered_bytes = 0
    with zipfile.ZipFile(skin) as package, tempfile.TemporaryDirectory() as tmp:
        names = set(package.namelist())
        for entry, size, svg in checks:
            if entry not in names:
                failures.append("%s: missing from the package" % entry)
                continue
            width, height = size.split("x")
            shipped = os.path.join(tmp, "shipped.png")
            rendered = os.path.join(tmp, "rendered.png")
            with open(shipped, "wb") as f:
                f.write(package.read(entry))
            subprocess.run([rsvg, "--width", width, "--height", height, "--format", "png", "--output", rendered, svg],
                           check=True)
            shipped_bytes += os.path.getsize(shipped)
            rendered_bytes += os.path.getsize(rendered)
            r = subprocess.run([sys.executable, compare, "--convert", convert, "--compare", rendered, shipped],
                               capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("%s: %s" % (entry, r.stderr.strip()))
    print("%d pictures: %d bytes shipped, %d bytes as rendered" % (len(checks), shipped_bytes, rendered_bytes))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
