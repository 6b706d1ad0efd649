#!/usr/bin/env python3
"""The payload of the swapped-file test: one file of 256 KiB in a stored
(uncompressed) 7z archive, so that its bytes lie in the installer as they are.
usage: make_swap_payload.py <7zz> <out.7z> <work folder>"""
import os
import subprocess
import sys

seven, out, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(256 * 1024))
with open(os.path.join(work, "payload.bin"), "wb") as f:
    f.write(data)
if os.path.exists(out):
    os.remove(out)
subprocess.run([seven, "a", "-mx0", "-mtm=off", "-mtc=off", "-mta=off", out, "payload.bin"], cwd=work, check=True,
               stdout=subprocess.DEVNULL)
