#!/usr/bin/env python3
"""The change journal's cost: the benchmark payload's silent install with the
rollback's journal and without it (global_disable_rollback, set through
QVR_BENCH_NO_ROLLBACK by bench_config.lua), alternating, each into a fresh
folder, after one warm-up of each; median wall times and their ratio (the
target is at most 1.05).

    BUILD_DIR=<build> python3 bench/installers/journal_cost.py [runs]

Uses the benchmark payload that bench/installers/run.sh prepares
(<build>/bench-installers/payload) and the build's Wine prefix: run it while
no test runs in that build tree. Writes <build>/bench-installers/journal.md."""
import os
import shutil
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.environ.get("BUILD_DIR", os.path.join(root, "build"))
work = os.path.join(build, "bench-installers")
here = os.path.join(root, "bench", "installers")
wine_run = os.path.join(build, "wine-run")
drive_c = os.path.join(build, "wineprefix", "drive_c")
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def files_in(folder):
    return sum(len(fs) for _, _, fs in os.walk(folder))


def main():
    payload = os.path.join(work, "payload")
    if not os.path.isdir(payload):
        raise SystemExit("no benchmark payload in %s: run bench/installers/run.sh once first" % payload)
    env = dict(os.environ, WINEDEBUG="-all")
    setup = os.path.join(work, "journal_cost_setup.exe")
    if not os.path.exists(setup) or os.path.getmtime(setup) < os.path.getmtime(os.path.join(build, "bin", "qvrengine.exe")):
        subprocess.run([wine_run, os.path.join(build, "bin", "qvrpack.exe"),
                        "--config", "Z:" + os.path.join(here, "bench_config.lua"),
                        "--install", "Z:" + os.path.join(here, "bench_install.lua"),
                        "--uninstall", "Z:" + os.path.join(here, "bench_uninstall.lua"),
                        "--payload", "Z:" + payload, "--as-invoker", "--output", "Z:" + setup],
                       env=env, check=True, stdout=subprocess.DEVNULL)
    want = files_in(payload) + 2  # and the two uninstall chunks
    times = {"journal": [], "none": []}

    def one(kind, i):
        folder = "journal_%s_%s" % (kind, i)
        target = os.path.join(drive_c, "bench", folder)
        shutil.rmtree(target, ignore_errors=True)
        run_env = dict(env, QVR_BENCH_TARGET="C:\\bench\\" + folder)
        if kind == "none":
            run_env["QVR_BENCH_NO_ROLLBACK"] = "1"
        t0 = time.time()
        code = subprocess.run([wine_run, setup, "/InstallSlience", "true"], env=run_env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        wall = time.time() - t0
        got = files_in(target)
        shutil.rmtree(target, ignore_errors=True)
        if code != 0 or got != want:
            raise SystemExit("%s run %s: exit %s, %d files (expected %d)" % (kind, i, code, got, want))
        print("%s run %s: %.2f s" % (kind, i, wall), flush=True)
        return wall

    for kind in ("journal", "none"):
        one(kind, "warm")
    for i in range(1, runs + 1):
        for kind in ("journal", "none"):
            times[kind].append(one(kind, i))
    with_journal = statistics.median(times["journal"])
    without = statistics.median(times["none"])
    ratio = with_journal / without
    text = ("| silent install of the benchmark payload | median wall (s) |\n|---|---|\n"
            "| with the change journal | %.2f |\n| without (rollback turned off) | %.2f |\n"
            "| ratio | %.3f (target at most 1.05: %s) |\n"
            % (with_journal, without, ratio, "met" if ratio <= 1.05 else "missed"))
    print(text)
    with open(os.path.join(work, "journal.md"), "w") as f:
        f.write("Runs: %d each, alternating, after one warm-up; %d cores.\n\n" % (runs, os.cpu_count()) + text)


if __name__ == "__main__":
    main()
