#!/usr/bin/env python3
"""Packing time: the Linux qvrpack against makensis (both native) on the
benchmark payload, with qvrpack.exe under Wine beside them.

    bench/installers/pack_time.py [runs]      (default 5; BUILD_DIR selects the build tree)

The payload is the installer benchmark's (~70 MB of PE files and text, made by
bench.py's recipe and shared with it). Each run packs it with the three
packers in turn (alternating, the order rotated every run) into fresh output
files: qvrpack with the benchmark's scripts (its own LZMA2 and x86 converter,
16 MiB solid blocks, two blocks at a time), makensis with bench.nsi
(SetCompressor /SOLID lzma). Wall and CPU time (the process tree's, from
wait4) and peak memory; medians and the ratio against makensis, target at
most 1.0x its wall time. The two qvrpack installers of the last run must be
identical. Written to $BUILD_DIR/bench-installers/pack_time.md."""
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
sys.argv = [os.path.join(HERE, "bench.py"), ROOT, "1"]
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the payload recipe, the timer, the scripts)

build = bench.build
native = os.path.join(build, "bin", "qvrpack")
EPOCH = "1735689600"


def pack_native(payload, out, env):
    if os.path.exists(out):
        os.remove(out)
    return bench.timed([native,
                        "--config", os.path.join(HERE, "bench_config.lua"),
                        "--install", bench.traced_install_script(),
                        "--uninstall", os.path.join(HERE, "bench_uninstall.lua"),
                        "--payload", payload, "--as-invoker", "--output", out], env)


def main():
    for tool in (native, os.path.join(build, "bin", "qvrpack.exe"), os.path.join(build, "bin", "qvrengine.exe")):
        if not os.path.exists(tool):
            raise SystemExit("missing %s: build the qvrpack, qvrpack_native and qvrengine targets first" % tool)
    os.makedirs(bench.work, exist_ok=True)
    payload = bench.prepare_payload()
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(payload) for f in fs)
    env = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH=EPOCH, LC_ALL="zh_CN.UTF-8")
    out_dir = os.path.join(bench.work, "pack_time")
    os.makedirs(out_dir, exist_ok=True)
    outs = {"qvrpack (Linux)": os.path.join(out_dir, "native", "Setup.exe"),
            "qvrpack.exe (Wine)": os.path.join(out_dir, "wine", "Setup.exe"),
            "makensis": os.path.join(out_dir, "nsis_setup.exe")}
    packers = {"qvrpack (Linux)": lambda: pack_native(payload, outs["qvrpack (Linux)"], env),
               "qvrpack.exe (Wine)": lambda: bench.pack_qvr(payload, outs["qvrpack.exe (Wine)"], env),
               "makensis": lambda: bench.pack_nsis(payload, outs["makensis"], env)}
    os.makedirs(os.path.dirname(outs["qvrpack (Linux)"]), exist_ok=True)
    names = list(packers)
    results = {n: [] for n in names}
    load_before = open("/proc/loadavg").read().split()[:3]
    bench.log("warm-up: one pack each")
    for n in names:
        if packers[n]()[3] != 0:
            raise SystemExit("%s failed" % n)
    for r in range(runs):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            res = packers[n]()
            if res[3] != 0:
                raise SystemExit("%s failed with exit code %s" % (n, res[3]))
            results[n].append(res)
            bench.log("run %d %-20s %.2f s wall, %.2f s CPU" % (r + 1, n, res[0], res[1]))
    load_after = open("/proc/loadavg").read().split()[:3]
    same = open(outs["qvrpack (Linux)"], "rb").read() == open(outs["qvrpack.exe (Wine)"], "rb").read()

    med = {n: (statistics.median(x[0] for x in results[n]), statistics.median(x[1] for x in results[n]),
               max(x[2] for x in results[n]) / 1024, os.path.getsize(outs[n])) for n in names}
    ref = med["makensis"][0]
    lines = ["# Packing time: the benchmark payload (%.1f MB, %d files)" % (size / 1e6, bench.count_files(payload)),
             "",
             "%d runs each after a warm-up, alternating; medians. Load average before %s, after %s; %d cores." % (
                 runs, " ".join(load_before), " ".join(load_after), os.cpu_count()),
             "",
             "| packer | wall (s) | CPU (s) | peak memory (MiB) | installer (bytes) | wall against makensis |",
             "|---|---|---|---|---|---|"]
    for n in names:
        w, c, m, b = med[n]
        lines.append("| %s | %.2f | %.2f | %.0f | %d | %.2fx |" % (n, w, c, m, b, w / ref))
    lines += ["",
              "Target: the Linux qvrpack at most 1.0x makensis's wall time: %.2fx (%s)." % (
                  med["qvrpack (Linux)"][0] / ref, "met" if med["qvrpack (Linux)"][0] <= ref else "NOT met"),
              "The Linux and Windows qvrpack installers are %s." % ("identical" if same else "DIFFERENT"),
              "Wall times of single runs: " + "; ".join(
                  "%s %s" % (n, " ".join("%.2f" % x[0] for x in results[n])) for n in names)]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(bench.work, "pack_time.md"), "w") as f:
        f.write(text)
    print(text)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
