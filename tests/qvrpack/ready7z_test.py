#!/usr/bin/env python3
"""A ready .7z made by 7-Zip with its default settings, given to both packers.

    ready7z_test.py <wine-run> <qvrpack.exe> <qvrpack (Linux)> <qvrengine.exe>

7-Zip's defaults give the archive a dictionary larger than the packer's own
blocks hold (6 MiB; here a 10 MiB text block with a 12 MiB dictionary), which
the installer would hold while it decodes. Checked:
- both packers re-encode it (one line naming the block, its dictionary and
  what it would cost) into the same installer, byte for byte, whose payload
  blocks hold at most 6 MiB dictionaries;
- that installer's silent install gives back every file as it was: contents
  (a program through the branch converter, a text over the dictionary, a
  Chinese name), times, the read-only attribute, an empty file and an empty
  folder;
- a block of programs through BCJ2 whose main coder's dictionary is over the
  bound, and one of random bytes (media, stored rather than compressed) are
  re-encoded too (the programs into the packer's own BCJ2 blocks), and their
  files come back as they were; a BCJ2 block within
  the bound is streamed by the installer, so it is kept as it is;
- --keep-7z carries the archive unchanged and warns with the same facts;
- an archive made within the bound (-md=1m) is carried unchanged, silently;
- a damaged or cut-short archive is refused with exit code 5 and a message
  that says so, and nothing is written.
"""
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

wine_run, pack_exe, pack_native, engine = sys.argv[1:5]
EPOCH = "1735689600"
ENV = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH=EPOCH, LC_ALL="zh_CN.UTF-8")
MIB = 1 << 20
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def resource(pe, type_name, name):
    """The bytes of the named resource of a PE file (names compared upper-case)."""
    e_lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
    nsect, optsize = struct.unpack_from("<H", pe, e_lfanew + 6)[0], struct.unpack_from("<H", pe, e_lfanew + 20)[0]
    opt = e_lfanew + 24
    rva_rsrc = struct.unpack_from("<I", pe, opt + 96 + 2 * 8)[0]  # data directory 2 (PE32)
    sections = []
    for i in range(nsect):
        s = opt + optsize + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", pe, s + 8)
        sections.append((va, max(vsize, rawsize), raw))

    def at(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva 0x%x outside the sections" % rva)

    base = at(rva_rsrc)

    def entries(off):
        named, ids = struct.unpack_from("<HH", pe, off + 12)
        for i in range(named + ids):
            n, child = struct.unpack_from("<II", pe, off + 16 + 8 * i)
            if n & 0x80000000:
                p = base + (n & 0x7FFFFFFF)
                length = struct.unpack_from("<H", pe, p)[0]
                key = pe[p + 2:p + 2 + 2 * length].decode("utf-16-le").upper()
            else:
                key = n
            yield key, child

    def find(off, key):
        for k, child in entries(off):
            if k == key:
                return base + (child & 0x7FFFFFFF)
        raise KeyError(key)

    langs = find(find(base, type_name), name)
    rva, size = struct.unpack_from("<II", pe, base + (next(entries(langs))[1] & 0x7FFFFFFF))
    return pe[at(rva):at(rva) + size]


def payload_of(installer):
    data = bytearray(resource(open(installer, "rb").read(), "_7Z", "APP.7Z"))
    data[0], data[1] = data[1], data[0]  # stored with its first two bytes exchanged
    return bytes(data)


def dictionaries(archive, work):
    """Per block of a 7z: [its methods, its largest LZMA/LZMA2 dictionary, its unpacked size] (bytes), from
    7zz's listing."""
    path = os.path.join(work, "listed.7z")
    open(path, "wb").write(archive)
    listing = subprocess.run(["7zz", "l", "-slt", path], capture_output=True, text=True, check=True).stdout
    blocks = {}
    for entry in listing.split("\n\n"):
        fields = dict(line.split(" = ", 1) for line in entry.splitlines() if " = " in line)
        if fields.get("Block", "") == "" or "Method" not in fields:
            continue
        largest = 0
        for m in re.finditer(r"LZMA2?:(\d+)([kmg]?)", fields["Method"]):
            value, unit = int(m.group(1)), m.group(2)
            largest = max(largest, value << {"": 0, "k": 10, "m": 20, "g": 30}[unit] if unit else 1 << value)
        block = blocks.setdefault(int(fields["Block"]), [fields["Method"], largest, 0])
        block[2] += int(fields.get("Size") or 0)
    return blocks


def product(work):
    """The payload folder: a program, a text larger than the packer's dictionary,
    a Chinese name, an empty file, an empty folder, a read-only file, fixed times."""
    files = os.path.join(work, "files")
    text = "".join("line %d: Contoso 翻译 标准版 %d\n" % (i, i * 7919 % 100003) for i in range(250000))
    entries = {
        "bin/tool.exe": open(engine, "rb").read(),
        "data/big.txt": text,
        "docs/说明.txt": "中文说明\n",
        "empty.txt": "",
        "readonly.cfg": "fixed\n",
    }
    for rel, data in entries.items():
        write(os.path.join(files, rel), data)
    os.makedirs(os.path.join(files, "logs", "empty"))
    for i, rel in enumerate(sorted(entries)):
        t = 1600000000 + 3600 * i
        os.utime(os.path.join(files, rel), (t, t))
    os.chmod(os.path.join(files, "readonly.cfg"), 0o444)
    return files


def tree(folder):
    """Every file and folder below `folder`: kind, size, content, time (s), read-only."""
    out = {}
    for d, dirs, fs in os.walk(folder):
        for name in dirs + fs:
            p = os.path.join(d, name)
            st = os.stat(p)
            rel = os.path.relpath(p, folder)
            if name in dirs:
                out[rel] = ("folder",)
            else:
                out[rel] = ("file", open(p, "rb").read(), int(st.st_mtime), not (st.st_mode & 0o200))
    return out


def pack(which, args, out, cwd):
    if os.path.exists(out):
        os.remove(out)
    if which == "windows":
        cmd = [wine_run, pack_exe] + ["Z:" + a if a.startswith("/") else a for a in args + ["--output", out]]
    else:
        cmd = [pack_native] + args + ["--output", out]
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, errors="replace", env=ENV, timeout=600)


def main():
    work = tempfile.mkdtemp(prefix="qvrpack-ready7z-")
    try:
        files = product(work)
        target = os.path.join(work, "installed")
        write(os.path.join(work, "install.lua"),
              'function QVRSE_BeforeInit()\n  global_install_path = "Z:%s"\nend\n'
              'function QVRSE_OnInstall()\n  Lua_CreateDirectory(global_install_path)\n'
              '  if not Lua_UnCompress7z("App.7z", global_install_path, false) then os.exit(1) end\nend\n'
              % target.replace("/", "\\\\"))
        seven = os.path.join(work, "app.7z")
        small = os.path.join(work, "app-md1m.7z")
        for path, extra in ((seven, []), (small, ["-md=1m"])):
            subprocess.run(["7zz", "a"] + extra + [path, "."], cwd=files, check=True, capture_output=True)
        ready = open(seven, "rb").read()
        made = dictionaries(ready, work)
        costly = max(made.values(), key=lambda b: min(b[1], b[2]))
        cost = "%d MiB dictionary, %d MiB unpacked) is decoded as a stream: %d MiB while the installer decodes it" % (
            round(costly[1] / MIB), round(costly[2] / MIB), round(min(costly[1], costly[2]) / MIB))
        check(min(costly[1], costly[2]) > 6 * MIB, "7-Zip's defaults give a block a dictionary over 6 MiB: %s" % made)

        # Re-encoded by default, by both packers into the same installer.
        args = ["--install", "install.lua", "--payload", seven]
        outs = {}
        for which in ("windows", "linux"):
            out = os.path.join(work, "out-" + which, "Setup.exe")
            os.makedirs(os.path.dirname(out))
            p = pack(which, args, out, work)
            check(p.returncode == 0, "%s packer packs the ready .7z (exit %d) %s" % (which, p.returncode, p.stderr))
            line = [l for l in p.stdout.splitlines() if l.startswith("re-encoding")]
            check(len(line) == 1 and re.search(r"block \d+ \(.*LZMA2", line[0]) and cost in line[0]
                  and "at most 6 MiB for the packer's own blocks" in line[0] and "--keep-7z" in line[0],
                  "%s packer says it re-encodes and why (%s): %s" % (which, cost, line))
            outs[which] = out
        a, b = (open(outs[w], "rb").read() for w in ("windows", "linux"))
        check(a == b, "both packers write the same installer (%d and %d bytes)" % (len(a), len(b)))
        blocks = dictionaries(payload_of(outs["linux"]), work)
        check(blocks and all(b[1] <= 6 * MIB for b in blocks.values()),
              "the installer's payload blocks hold at most 6 MiB dictionaries: %s" % blocks)

        # Installed, everything is as it was.
        p = subprocess.run([wine_run, "Z:" + outs["windows"], "/InstallSlience", "true"], env=ENV,
                           capture_output=True, timeout=300)
        check(p.returncode == 0, "the silent install succeeds (exit %d)" % p.returncode)
        want, got = tree(files), tree(target) if os.path.isdir(target) else {}
        check(sorted(want) == sorted(got), "the same files and folders are installed: %s" %
              sorted(set(want) ^ set(got)))
        for rel in sorted(want):
            if rel in got:
                w, g = want[rel], got[rel]
                check(w == g, "%s installed as it was%s" % (
                    rel, "" if w == g else ": size %s/%s, time %s/%s, read-only %s/%s" % (
                        len(w[1]), len(g[1]), w[2], g[2], w[3], g[3]) if len(w) > 1 and len(g) > 1 else ""))

        # BCJ2 (four streams into one) holds the dictionaries of its three coders: over the bound
        # (a 12 MiB one for 10 MiB of programs) it is re-encoded; a block of what does not compress
        # (media) holds its dictionary all the same: both re-encoded, and their files come back as
        # they were. The media is copied into chunks as it is, which refer to nothing before them:
        # its block declares a dictionary of one chunk (64 KiB), all the installer holds for it.
        media = os.path.join(work, "media")
        write(os.path.join(media, "clip.bin"), random.Random(7).randbytes(9 * MIB))
        programs = os.path.join(work, "programs")
        write(os.path.join(programs, "bin", "big.exe"), open(engine, "rb").read() * 9)

        def bcj2_args(main_mib):
            return ["-m0=BCJ2", "-m1=LZMA2:d=%dm" % main_mib, "-m2=LZMA:d=1m", "-m3=LZMA:d=1m", "-mb0s0:1",
                    "-mb0s1:2", "-mb0s2:3"]
        cases = (("BCJ2", programs, bcj2_args(12), "bin", "bin/big.exe", "BCJ2", "(BCJ2+",
                  "is decoded as a stream: 1", 6 * MIB, "BCJ2"),
                 ("media", media, [], "clip.bin", "clip.bin", "LZMA2", "(LZMA2, 12 MiB dictionary, 9 MiB unpacked)",
                  "is decoded as a stream: 9 MiB", 64 * 1024, "LZMA2"))
        for name, folder, extra, source, rel, method, chain, cost_text, most, chain_after in cases:
            archive = os.path.join(work, name + ".7z")
            subprocess.run(["7zz", "a"] + extra + [archive, source], cwd=folder, check=True, capture_output=True)
            check(any(method in b[0] for b in dictionaries(open(archive, "rb").read(), work).values()),
                  "%s: the archive has a %s block" % (name, method))
            out = os.path.join(work, name + "-out", "Setup.exe")
            os.makedirs(os.path.dirname(out))
            p = pack("linux", ["--install", "install.lua", "--payload", archive], out, work)
            line = [l for l in p.stdout.splitlines() if l.startswith("re-encoding")]
            check(p.returncode == 0 and len(line) == 1 and chain in line[0] and cost_text in line[0],
                  "%s: re-encoded, and said why (exit %d): %s %s" % (name, p.returncode, line, p.stderr))
            if not os.path.isfile(out):
                continue
            blocks = dictionaries(payload_of(out), work)
            check(blocks and all(b[0].startswith(chain_after) and b[1] <= most for b in blocks.values()),
                  "%s: re-encoded through %s, dictionaries of at most %d KiB: %s" % (
                      name, chain_after, most // 1024, blocks))
            unpacked = os.path.join(work, name + "-out", "x")
            x = subprocess.run(["7zz", "x", "-o" + unpacked, os.path.join(work, "listed.7z")], capture_output=True,
                               text=True, errors="replace")
            back = os.path.join(unpacked, rel)
            check(x.returncode == 0 and os.path.isfile(back) and
                  open(back, "rb").read() == open(os.path.join(folder, rel), "rb").read(),
                  "%s: %s comes back as it was (7zz x: exit %d %s)" % (name, rel, x.returncode, x.stderr.strip()))
        check(os.path.getsize(out) < 9 * MIB + 9 * MIB // 50 + 2 * MIB,
              "media: the installer is not much larger than its files (%d bytes)" % os.path.getsize(out))

        # Kept as it is, with a warning; an archive within the bound is kept silently, a BCJ2 one too.
        bcj2_small = os.path.join(work, "bcj2-1m.7z")
        subprocess.run(["7zz", "a"] + bcj2_args(1) + [bcj2_small, "."], cwd=files, check=True, capture_output=True)
        check(any("BCJ2" in b[0] for b in dictionaries(open(bcj2_small, "rb").read(), work).values()),
              "the small BCJ2 archive has a BCJ2 block")
        for name, path, extra, warned in (("--keep-7z", seven, ["--keep-7z"], True), ("-md=1m", small, [], False),
                                          ("BCJ2 -md=1m", bcj2_small, [], False)):
            out = os.path.join(work, "keep", "Setup.exe")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            p = pack("linux", ["--install", "install.lua", "--payload", path] + extra, out, work)
            check(p.returncode == 0, "%s: packs (exit %d) %s" % (name, p.returncode, p.stderr))
            check(os.path.isfile(out) and payload_of(out) == open(path, "rb").read(),
                  "%s: the archive is carried unchanged" % name)
            warning = [l for l in p.stderr.splitlines() if l.startswith("qvrpack: warning:")]
            if warned:
                check(len(warning) == 1 and cost in warning[0] and "kept as it is" in warning[0],
                      "%s: warns with the block, its dictionary and its cost: %s" % (name, warning))
            else:
                check(not warning and "re-encoding" not in p.stdout, "%s: no warning, no re-encoding: %s %s" %
                      (name, warning, p.stdout))

        # Damaged: packed bytes changed in the middle of the data, or the archive cut short.
        damaged = bytearray(ready)
        for i in range(len(ready) // 3, len(ready) // 3 + 64):
            damaged[i] ^= 0x55
        cases = (("damaged", bytes(damaged), "is damaged"), ("cut short", ready[:len(ready) // 2], "not a 7z archive"))
        for name, data, message in cases:
            path = os.path.join(work, name.replace(" ", "-") + ".7z")
            open(path, "wb").write(data)
            for which in ("windows", "linux"):
                out_dir = os.path.join(work, "bad-" + which + "-" + name.replace(" ", "-"))
                os.makedirs(out_dir)
                p = pack(which, ["--install", "install.lua", "--payload", path], os.path.join(out_dir, "Setup.exe"),
                         work)
                check(p.returncode == 5 and message in p.stderr and p.stderr.startswith("qvrpack: ")
                      and os.listdir(out_dir) == [],
                      "%s archive, %s packer: exit 5, '%s', nothing written (exit %d: %s; left %s)" % (
                          name, which, message, p.returncode, p.stderr.strip(), os.listdir(out_dir)))
    finally:
        for d, dirs, fs in os.walk(work):
            for name in dirs + fs:
                os.chmod(os.path.join(d, name), 0o755)
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


sys.exit(main())
