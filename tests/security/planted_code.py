#!/usr/bin/env python3
"""Code planted where an attacker could put it never runs in the elevated
installer or uninstaller.

Each row places stand-ins (tests/security/marker.c: a DLL or program whose
only act is to write "<name>.<pid>.ran" into the marker folder) under the names
of DLLs and programs the installer or uninstaller uses, in one place an
attacker can write: beside the installer (a download folder), in the current
directory, in the uninstaller's work folder the moment it appears. Wine prefers
its own built-in DLLs, so the run tells it to load native ones first, as
Windows does (WINEDLLOVERRIDES=...=n,b). No row may leave a marker.

The control row runs a program that does what the installer did before it
was hardened (bare names, no restricted search path) from the same plants: it
must leave markers, or this Wine would not show planting and the other rows
would prove nothing.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xrobot import FAILURES, check, find_window, missing_tools  # noqa: E402

TITLE = "Contoso 翻译 标准版安装"
INSTALL_DIR = r"C:\ContosoPlanted"
DLLS = ["userenv.dll", "msimg32.dll", "Msftedit.dll", "riched20.dll", "qmstat.dll"]
PROGRAMS = ["regsvr32.exe", "explorer.exe", "sc.exe", "cmd.exe", "netsh.exe", "rundll32.exe"]
OVERRIDES = "userenv,msimg32,msftedit,riched20,qmstat=n,b;mscoree,mshtml="
# Wine's own system DLLs import these two (user32 and the loader version.dll,
# shlwapi Shcore.dll) and Wine resolves those imports in the program's folder
# first when told to prefer native DLLs: an empty program that imports only
# kernel32 and user32 loads a planted version.dll under Wine. Windows takes the
# imports of its system DLLs from the system folder, so the row would test
# Wine, not the installer. The import-table check (shipped_imports) and the
# lazy binding from the system folder cover them.
NOT_TESTABLE_HERE = ["version.dll", "Shcore.dll"]

ARGS = None


def win_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def prefix():
    return os.environ.get("WINEPREFIX") or os.path.join(os.environ.get("QVR_BUILD_DIR", ""), "wineprefix")


def drive_c(path):
    """The Unix path of a C:\\ path of the prefix."""
    return os.path.join(prefix(), "drive_c", *path[3:].split("\\"))


def temp_folders():
    return glob.glob(os.path.join(prefix(), "drive_c", "users", "*", "Temp"))


def plant(folder, extra=()):
    os.makedirs(folder, exist_ok=True)
    for name in DLLS:
        shutil.copy(ARGS.marker_dll, os.path.join(folder, name))
    for name in PROGRAMS:
        shutil.copy(ARGS.marker_exe, os.path.join(folder, name))
    for name, text in extra:
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def markers():
    return sorted(os.listdir(ARGS.markers))


def env():
    e = dict(os.environ)
    e["WINEDLLOVERRIDES"] = OVERRIDES
    e["QVR_MARKER_DIR"] = win_path(ARGS.markers)
    return e


def run(args, cwd, timeout=300):
    return subprocess.run([ARGS.wine_run] + args, cwd=cwd, env=env(), timeout=timeout,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def finished_uninstalls():
    """How many runs of the uninstaller's copy have finished (its log)."""
    count = 0
    for t in temp_folders():
        for log in glob.glob(os.path.join(t, "Uninstall_*.log")):
            count += open(log, encoding="utf-8", errors="replace").read().count("uninstall finished")
    return count


def wait_uninstalled(before, timeout=180):
    """The uninstaller's copy works on after its first stage has ended: done
    when its log says so."""
    deadline = time.time() + timeout
    while time.time() < deadline and finished_uninstalls() <= before:
        time.sleep(0.5)
    time.sleep(1)


def uninstall_quietly():
    uninst = drive_c(INSTALL_DIR + r"\ContosoUninst.exe")
    if os.path.exists(uninst):
        before = finished_uninstalls()
        subprocess.run([ARGS.wine_run, uninst, "/s"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        wait_uninstalled(before)


def row_control(base):
    fresh(ARGS.markers)
    folder = fresh(os.path.join(base, "control"))
    plant(folder)
    exe = os.path.join(folder, "qvrtest_unprotected.exe")
    shutil.copy(ARGS.unprotected, exe)
    run([exe, "userenv.dll", "msimg32.dll", "Msftedit.dll", "qmstat.dll", "regsvr32.exe /s x.dll", "explorer.exe",
         "sc.exe stop x"], cwd=folder)
    found = markers()
    for name in ("userenv.dll", "msimg32.dll", "Msftedit.dll", "qmstat.dll", "regsvr32.exe", "explorer.exe",
                 "sc.exe"):
        check(any(m.lower().startswith(name.lower() + ".") for m in found),
              "control: an unprotected program started beside the plants runs %s" % name)


def row_silent(base, where):
    """A silent install with the plants beside the installer, or in the
    current directory."""
    fresh(ARGS.markers)
    uninstall_quietly()
    setup_dir = fresh(os.path.join(base, "setup-" + where))
    cwd = setup_dir
    if where == "beside":
        plant(setup_dir)
    else:
        cwd = fresh(os.path.join(base, "cwd"))
        plant(cwd)
    setup = os.path.join(setup_dir, os.path.basename(ARGS.setup))
    shutil.copy(ARGS.setup, setup)
    code = run([setup, "/InstallSlience", "true", "/SuppressMsgBoxes", "/path:" + INSTALL_DIR], cwd=cwd)
    check(code == 0, "silent, plants %s: the installation completes (exit %d)" % (where, code))
    check(os.path.exists(drive_c(INSTALL_DIR + r"\ContosoTranslator.exe")), "silent, plants %s: installed" % where)
    found = markers()
    check(not found, "silent, plants %s the installer: nothing planted ran (%s)" % (where, ", ".join(found)))


def row_window(base):
    """The window's first page, with the plants beside the installer: the
    window's own DLLs (rich edit, image blending, DPI, statistics)."""
    fresh(ARGS.markers)
    setup_dir = fresh(os.path.join(base, "setup-window"))
    plant(setup_dir)
    setup = os.path.join(setup_dir, os.path.basename(ARGS.setup))
    shutil.copy(ARGS.setup, setup)
    proc = subprocess.Popen([ARGS.wine_run, setup], cwd=setup_dir, env=env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wid = find_window("^" + TITLE + "$", 90)
        check(wid is not None, "window, plants beside: the first page is shown")
        time.sleep(4)  # the statistics module and the page's controls are up
    finally:
        proc.kill()
        subprocess.run([ARGS.wine_run, "taskkill", "/f", "/im", os.path.basename(ARGS.setup)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.wait(timeout=60)
    found = markers()
    check(not found, "window, plants beside the installer: nothing planted ran (%s)" % ", ".join(found))


def row_uninstall(base):
    """The uninstaller copies itself into a work folder and runs the copy:
    the plants are put there the moment the folder appears."""
    fresh(ARGS.markers)
    temps = temp_folders()
    before = {p for t in temps for p in glob.glob(os.path.join(t, "ContosoUninst_*"))}
    planted = []
    errors = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            for t in temps:
                for p in glob.glob(os.path.join(t, "ContosoUninst_*")):
                    if p not in before and p not in planted and os.path.isdir(p):
                        try:
                            plant(p, extra=[("sc.bat", "@echo off\r\n")])
                            planted.append(p)
                        except OSError as e:
                            errors.append("%s: %s" % (p, e))
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    uninst = drive_c(INSTALL_DIR + r"\ContosoUninst.exe")
    code = -1
    if not check(os.path.exists(uninst), "uninstall: the product to remove is installed"):
        return
    try:
        finished = finished_uninstalls()
        code = run([uninst, "/s"], cwd=drive_c(INSTALL_DIR))
        wait_uninstalled(finished)
    finally:
        stop.set()
        watcher.join()
    check(code == 0, "uninstall: the first stage hands over (exit %d)" % code)
    check(bool(planted), "uninstall: the plants were put into the work folder as it appeared (%s)"
          % "; ".join(sorted(set(errors))[:3]))
    check(not os.path.exists(drive_c(INSTALL_DIR + r"\ContosoTranslator.exe")), "uninstall: the product is removed")
    found = markers()
    check(not found, "uninstall, plants in its work folder: nothing planted ran (%s)" % ", ".join(found))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--marker-dll", required=True)
    parser.add_argument("--marker-exe", required=True)
    parser.add_argument("--unprotected", required=True)
    parser.add_argument("--out", required=True)
    ARGS = parser.parse_args()
    missing = missing_tools()
    if missing:
        print("FAIL tools missing: " + ", ".join(missing))
        return 1
    for name in NOT_TESTABLE_HERE:
        print("SKIP %s beside the installer: Wine's own system DLLs import it and Wine looks for it in the "
              "program's folder first (Windows takes it from the system folder); covered by shipped_imports" % name)
    base = fresh(ARGS.out)
    ARGS.markers = fresh(os.path.join(base, "markers"))
    try:
        row_control(base)
        row_silent(base, "beside")
        row_silent(base, "cwd")
        row_window(base)
        row_uninstall(base)
    finally:
        uninstall_quietly()
        subprocess.run([ARGS.wine_run, "--kill"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
