#!/usr/bin/env python3
"""Which solid block and dictionary qvrpack should pack a folder with: the
benchmark payload packed with each candidate (qvrpack.exe under Wine,
--solid-block-mib/--dictionary-mib), each installer's size, and its silent
install against NSIS's (`SetCompressor /SOLID lzma`), all installers in
alternation into fresh folders after one warm-up each; medians of wall time
and peak memory of the process tree, ratios against NSIS's (targets: wall at
most 0.60x, peak at most 1.00x).

    BUILD_DIR=<build> python3 bench/installers/payload_defaults.py [runs] [block/dict ...]

Candidates default to 64/16 64/8 64/6 64/4 16/4 (MiB). Uses the benchmark
payload and NSIS installer that bench/installers/run.sh prepares and the
build's Wine prefix: run it while no test runs in that build tree. Writes
<build>/bench-installers/payload_defaults.md."""
import os
import statistics
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
args = sys.argv[1:]
runs = int(args.pop(0)) if args and args[0].isdigit() else 5
candidates = [tuple(int(x) for x in a.split("/")) for a in args] or [(64, 16), (64, 8), (64, 6), (64, 4), (16, 4)]
sys.argv = [sys.argv[0], root, str(runs), "--sizes", ""]
sys.path.insert(0, here)
import bench  # noqa: E402  (its measuring and installing helpers; it parses the arguments set above)

WALL_TARGET, PEAK_TARGET = 0.60, 1.00


def pack(block, dictionary, out, env):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if os.path.exists(out):
        os.remove(out)
    r = bench.timed([bench.wine_run, os.path.join(bench.build, "bin", "qvrpack.exe"),
                     "--config", "Z:" + os.path.join(here, "bench_config.lua"),
                     "--install", "Z:" + os.path.join(here, "bench_install.lua"),
                     "--uninstall", "Z:" + os.path.join(here, "bench_uninstall.lua"),
                     "--payload", "Z:" + os.path.join(bench.work, "payload"),
                     "--solid-block-mib", str(block), "--dictionary-mib", str(dictionary),
                     "--as-invoker", "--output", "Z:" + out], env)
    if r[3] != 0:
        raise SystemExit("qvrpack failed for %d/%d with exit code %s" % (block, dictionary, r[3]))
    return r


def main():
    payload = os.path.join(bench.work, "payload")
    nsis = os.path.join(bench.work, "nsis_setup.exe")
    if not os.path.isdir(payload) or not os.path.exists(nsis):
        raise SystemExit("no benchmark payload or NSIS installer in %s: run bench/installers/run.sh once first"
                         % bench.work)
    env = dict(os.environ, WINEDEBUG="-all")
    load0 = os.getloadavg()
    installers = {}
    packing = {}
    for block, dictionary in candidates:
        name = "%d/%d" % (block, dictionary)
        out = os.path.join(bench.work, "defaults", "setup_%d_%d.exe" % (block, dictionary))
        bench.log("packing %s" % name)
        packing[name] = pack(block, dictionary, out, env)
        installers[name] = out
    want = {os.path.relpath(os.path.join(d, f), payload): os.path.getsize(os.path.join(d, f))
            for d, _, fs in os.walk(payload) for f in fs}
    kinds = list(installers) + ["nsis"]
    results = {k: [] for k in kinds}
    targets = os.path.join(bench.drive_c, "bench")

    def one(kind, i):
        folder = "defaults_%s_%s" % (kind.replace("/", "_"), i)
        shutil_target = os.path.join(targets, folder)
        bench.shutil.rmtree(shutil_target, ignore_errors=True)
        win_target = "C:\\bench\\" + folder
        if kind == "nsis":
            r = bench.timed([bench.wine_run, nsis, "/S", "/D=" + win_target], env)
        else:
            r = bench.timed([bench.wine_run, installers[kind], "/InstallSlience", "true"],
                            dict(env, QVR_BENCH_TARGET=win_target))
        installed = bench.sizes_of(shutil_target)
        wrong = [p for p, n in want.items() if installed.get(p) != n]
        bench.shutil.rmtree(shutil_target, ignore_errors=True)
        if r[3] != 0 or wrong:
            raise SystemExit("%s run %s: exit %s, %d of the payload's files missing or of another size"
                             % (kind, i, r[3], len(wrong)))
        bench.log("%s run %s: wall %.2f s, peak %d KiB" % (kind, i, r[0], r[2]))
        return r

    for kind in kinds:
        one(kind, "warm")
    for i in range(1, runs + 1):
        for kind in kinds:
            results[kind].append(one(kind, i))
    med = lambda kind, k: statistics.median(x[k] for x in results[kind])
    nsis_wall, nsis_peak = med("nsis", 0), med("nsis", 2) / 1024
    out = ["Benchmark payload (%d files); %d runs each after one warm-up, all installers in alternation; "
           "%d cores, load average %.2f at the start, %.2f at the end." %
           (len(want), runs, os.cpu_count(), load0[0], os.getloadavg()[0]), "",
           "| block / dictionary (MiB) | installer (MB) | size / NSIS | packing wall (s) | wall (s) | "
           "wall / NSIS (<= %.2f) | peak (MiB) | peak / NSIS (<= %.2f) |" % (WALL_TARGET, PEAK_TARGET),
           "|---|---|---|---|---|---|---|---|"]
    nsis_size = os.path.getsize(nsis)
    for kind in kinds:
        size = os.path.getsize(nsis if kind == "nsis" else installers[kind])
        wall, peak = med(kind, 0), med(kind, 2) / 1024
        wr, pr = wall / nsis_wall, peak / nsis_peak
        out.append("| %s | %.2f | %.3f | %s | %.2f | %.2f%s | %.1f | %.2f%s |" % (
            "NSIS" if kind == "nsis" else kind, size / 1e6, size / nsis_size,
            "%.1f" % packing[kind][0] if kind in packing else "-", wall, wr,
            "" if kind == "nsis" else (" met" if wr <= WALL_TARGET else " missed"), peak, pr,
            "" if kind == "nsis" else (" met" if pr <= PEAK_TARGET else " missed")))
    text = "\n".join(out) + "\n"
    print(text)
    with open(os.path.join(bench.work, "payload_defaults.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
