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
import resource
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
    cpu = {"journal": [], "none": []}

    def one(kind, i):
        folder = "journal_%s_%s" % (kind, i)
        target = os.path.join(drive_c, "bench", folder)
        shutil.rmtree(target, ignore_errors=True)
        run_env = dict(env, QVR_BENCH_TARGET="C:\\bench\\" + folder)
        if kind == "none":
            run_env["QVR_BENCH_NO_ROLLBACK"] = "1"
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.time()
        code = subprocess.run([wine_run, setup, "/InstallSlience", "true"], env=run_env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        wall = time.time() - t0
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        got = files_in(target)
        shutil.rmtree(target, ignore_errors=True)
        if code != 0 or got != want:
            raise SystemExit("%s run %s: exit %s, %d files (expected %d)" % (kind, i, code, got, want))
        print("%s run %s: %.2f s (installer's own processor time %.2f s)" % (kind, i, wall, used), flush=True)
        return wall, used

    for kind in ("journal", "none"):
        one(kind, "warm")
    for i in range(1, runs + 1):
        for kind in ("journal", "none"):
            wall, used = one(kind, i)
            times[kind].append(wall)
            cpu[kind].append(used)
    with_journal = statistics.median(times["journal"])
    without = statistics.median(times["none"])
    ratio = with_journal / without
    # Processor time of the installer's process (not the wineserver's nor the
    # service manager's): steadier than wall time on a busy machine.
    cpu_ratio = statistics.median(cpu["journal"]) / statistics.median(cpu["none"])
    text = ("| silent install of the benchmark payload | median wall (s) |\n|---|---|\n"
            "| with the change journal | %.2f |\n| without (rollback turned off) | %.2f |\n"
            "| ratio | %.3f (target at most 1.05: %s) |\n"
            "| ratio of the installer's processor time | %.3f |\n"
            % (with_journal, without, ratio, "met" if ratio <= 1.05 else "missed", cpu_ratio))
    print(text)
    with open(os.path.join(work, "journal.md"), "w") as f:
        f.write("Runs: %d each, alternating, after one warm-up; %d cores; load %.2f %.2f %.2f at the end.\n\n"
                % ((runs, os.cpu_count()) + os.getloadavg()) + text)


if __name__ == "__main__":
    main()
