#!/usr/bin/env python3
"""The installer's file renamed and replaced while the installer waits.

An attacker who may write the download folder waits until the installer is
running (elevated, after its prompt showed the signature), renames its file
and puts a crafted one under its name: the same installer whose payload's
middle is changed, with four bytes adjusted so that every checksum the archive
keeps still matches and the first and last 4 KiB of the payload are the
original's. What is installed must be the original payload byte for byte, or
the run must end with the payload's exit code (4).
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
import zlib


def patch_keeping_crc(data, start, end):
    """`data` with bytes start..end-4 changed and end-4..end chosen so that the
    CRC-32 of the whole stays the same (CRC-32 is affine in the data)."""
    target = zlib.crc32(data)
    out = bytearray(data)
    for i in range(start, end - 4):
        out[i] ^= 0x5A
    fix = end - 4
    out[fix:end] = b"\0\0\0\0"
    base = zlib.crc32(out)
    columns = []
    for bit in range(32):
        out[fix + bit // 8] ^= 1 << (bit % 8)
        columns.append(zlib.crc32(out) ^ base)
        out[fix + bit // 8] ^= 1 << (bit % 8)
    # Solve sum(v_i * columns[i]) = base ^ target over GF(2).
    rows = [(columns[i], 1 << i) for i in range(32)]
    want, pick = base ^ target, 0
    basis = {}
    for value, mask in rows:
        for b in reversed(range(32)):
            if not (value >> b) & 1:
                continue
            if b in basis:
                value ^= basis[b][0]
                mask ^= basis[b][1]
            else:
                basis[b] = (value, mask)
                break
    for b in reversed(range(32)):
        if (want >> b) & 1:
            if b not in basis:
                raise RuntimeError("no solution")
            want ^= basis[b][0]
            pick ^= basis[b][1]
    for bit in range(32):
        if (pick >> bit) & 1:
            out[fix + bit // 8] ^= 1 << (bit % 8)
    assert zlib.crc32(out) == target and len(out) == len(data)
    return bytes(out)


def win_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    original = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(256 * 1024))
    installer = open(args.setup, "rb").read()
    at = installer.find(original[2:])  # the payload's first two bytes are stored exchanged
    if at < 0:
        print("FAIL the payload's file is not found stored in the installer")
        return 1
    at -= 2
    crafted_payload = patch_keeping_crc(original, 64 * 1024, 192 * 1024)
    crafted = installer[:at] + crafted_payload + installer[at + len(original):]
    setup = os.path.join(args.out, "setup.exe")
    shutil.copy(args.setup, setup)
    with open(os.path.join(args.out, "crafted.exe"), "wb") as f:
        f.write(crafted)

    started = os.path.join(args.out, "started")
    hold = os.path.join(args.out, "hold")
    target = os.path.join(args.out, "installed")
    env = dict(os.environ, QVR_SWAP_STARTED=win_path(started), QVR_SWAP_HOLD=win_path(hold),
               QVR_SWAP_DIR=win_path(target))
    proc = subprocess.Popen([args.wine_run, setup, "/InstallSlience", "true", "/SuppressMsgBoxes"], cwd=args.out,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    try:
        deadline = time.time() + 120
        while not os.path.exists(started) and time.time() < deadline and proc.poll() is None:
            time.sleep(0.1)
        check(os.path.exists(started), "the installer waits before its first change")
        # The attack, through Windows' own file functions as a user would make it.
        for command in (["cmd", "/c", "move", "/y", "setup.exe", "setup.old"],
                        ["cmd", "/c", "copy", "/y", "crafted.exe", "setup.exe"]):
            subprocess.run([args.wine_run] + command, cwd=args.out, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        replaced = open(setup, "rb").read() != installer
        print("the installer's file %s while it ran" % ("was replaced" if replaced else "could not be replaced"))
        check(not replaced, "nobody can rename or overwrite the running installer's file")
        open(hold, "w").close()
        code = proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    installed = os.path.join(target, "payload.bin")
    got = open(installed, "rb").read() if os.path.exists(installed) else None
    if code == 4:
        check(got is None or got == original, "ended with the payload's code, nothing crafted installed")
    else:
        check(code == 0, "the installation completed (exit %d)" % code)
        check(got == original, "what is installed is the original payload byte for byte")
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
