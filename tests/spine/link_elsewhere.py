#!/usr/bin/env python3
"""The same objects, linked in the same build tree reached by another path and
a second later, make the same bytes: neither the place of the build tree nor
the time of the link gets into a shipped program. (The linker orders a
program's import descriptors by the path of the import library each comes
from, so a library of the build tree named by its absolute path lands before
or after the system's ones depending on where the tree is; and it writes the
link time into the headers unless told not to.)

    link_elsewhere.py --ninja <ninja> --objdump <objdump> --build <build tree> <output> [<output> ...]

Each output is a linked program of the build tree (a path relative to it), not
a DLL: the linker derives a DLL's image base from the output name it is given,
and the two links here write to different names.
It must carry no time in its header as built, and its link command, as
Ninja has it, runs twice into a scratch folder: once in
the build tree, once through a link to the tree from a folder on the other
side of "/usr" (the system's import libraries) in path order, with the tree's
path in the command replaced by the link's. A build check, no Wine.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


def link_command(ninja, build, output):
    """The compiler call that links `output` (Ninja chains it with ':' before
    and the post-link steps after)."""
    lines = subprocess.run([ninja, "-C", build, "-t", "commands", output], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    if not lines:
        raise SystemExit("Ninja has no command for %s" % output)
    for part in lines[-1].split(" && "):
        words = shlex.split(part)
        if "-o" in words and words[words.index("-o") + 1] == output:
            return words
    raise SystemExit("no link command for %s in: %s" % (output, lines[-1][:300]))


def scratch_outputs(words, output, scratch, name):
    """The command writing its program (and its import library, if any) into
    the scratch folder instead of the build tree."""
    words = list(words)
    target = os.path.join(scratch, name + os.path.splitext(output)[1])
    words[words.index("-o") + 1] = target
    words = [("-Wl,--out-implib," + os.path.join(scratch, name + ".dll.a"))
             if w.startswith("-Wl,--out-implib,") else w for w in words]
    return words, target


def elsewhere_base(build):
    """A scratch base on the other side of /usr from the build tree."""
    before_usr = build < "/usr"
    for base in ("/tmp", "/var/tmp"):
        if (base < "/usr") != before_usr and os.access(base, os.W_OK):
            return base
    raise SystemExit("no writable folder on the other side of /usr from %s" % build)


def import_names(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def describe(objdump, a, b):
    with open(a, "rb") as f:
        da = f.read()
    with open(b, "rb") as f:
        db = f.read()
    if len(da) != len(db):
        return "sizes %d and %d" % (len(da), len(db))
    differ = [i for i in range(len(da)) if da[i] != db[i]]
    text = "%d bytes differ, the first at offset 0x%x" % (len(differ), differ[0])
    ia, ib = import_names(objdump, a), import_names(objdump, b)
    if ia != ib:
        text += "; the imports come in another order: %s against %s" % (ia, ib)
    return text


def link_time(path):
    """The time the PE header of `path` gives (0: none)."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("%s is no PE file" % path)
    return int.from_bytes(data[pe + 8:pe + 12], "little")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("outputs", nargs="+")
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    failures = 0
    scratch = tempfile.mkdtemp(prefix="qvr-link-here-")
    elsewhere = tempfile.mkdtemp(prefix="qvr-link-elsewhere-", dir=elsewhere_base(build))
    try:
        tree = os.path.join(elsewhere, "tree")
        os.symlink(build, tree)
        for output in args.outputs:
            words = link_command(args.ninja, build, output)
            here, here_out = scratch_outputs(words, output, scratch, "here")
            subprocess.run(here, cwd=build, check=True)
            # A second later: a link time written into the program would differ.
            time.sleep(1.1)
            there = [w.replace(build, tree) for w in words]
            there, there_out = scratch_outputs(there, output, scratch, "there")
            subprocess.run(there, cwd=tree, check=True)
            # The program as built and shipped (after the steps that follow the
            # link, which copy it) carries no time either.
            stamp = link_time(os.path.join(build, output))
            if stamp:
                failures += 1
                print("FAIL %s as built carries the time %s in its header" % (
                    output, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(stamp))))
            with open(here_out, "rb") as f, open(there_out, "rb") as g:
                same = f.read() == g.read()
            if same:
                print("ok   %s: the same bytes linked from %s" % (output, tree))
            else:
                failures += 1
                print("FAIL %s linked in %s and from %s: %s" % (output, build, tree, describe(args.objdump, here_out, there_out)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(elsewhere, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
