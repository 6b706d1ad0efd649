#!/usr/bin/env python3
"""The product qvrpack --new writes, installed through its window, driven on
the X display as a person would: the first page, the install button, the
install page, the completion page, the close button; then the first page at
125, 150 and 200 %.

    new_product_window.py <wine-run> <qvrpack.exe> <wine prefix> <screenshot folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import xrobot  # noqa: E402
from xrobot import check, find_window, geometry, near, xdo  # noqa: E402

wine_run, qvrpack, prefix, shots = sys.argv[1:5]
# The Windows packer runs under Wine; the Linux one (no .exe) runs as it is.
NATIVE = not qvrpack.lower().endswith(".exe")
PACKER = [qvrpack] if NATIVE else [wine_run, qvrpack]
ENV = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH="1735689600")
TITLE = "Contoso Sample安装"
KEY = "HKLM\\SOFTWARE\\ContosoSample"
ENTRY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ContosoSample"

# Points of the template's layout (100 %): skin/Layout/Layout.xml.
INSTALL_BTN = (200, 160)      # first page, the install button (180 x 40 at 170,140)
START_BTN = (180, 215)        # completion page, the start button (180 x 40 at 170,180)
CLOSE_BTN = (500, 20)         # caption, the close button (24 x 24 at 488,8)
PROGRESS_TRACK = (470, 296)   # install page, the right end of the progress bar's track (440 x 8 at 40,292)
PAGE = "#F5F7FB"
TRACK = "#DDE3F0"
BUTTON = "#3C5BFF"
BUTTON_HOT = "#5A76FF"


def wine(*args, timeout=120):
    return subprocess.run([wine_run] + list(args), capture_output=True, text=True, errors="replace", env=ENV,
                          timeout=timeout)


def target():
    wow64 = os.path.isdir(os.path.join(prefix, "drive_c", "windows", "syswow64"))
    return os.path.join(prefix, "drive_c", "Program Files (x86)" if wow64 else "Program Files", "Contoso Sample")


def reset():
    shutil.rmtree(target(), ignore_errors=True)
    for key in (KEY, ENTRY):
        wine("reg", "delete", key, "/f", "/reg:32")


def wait_for_page(proc, path, area, shows, timeout, step):
    """Shots of `area` every `step` s while the installer runs, until one
    `shows` the page (that shot) or `timeout` s have passed (None)."""
    deadline = time.time() + timeout
    while time.time() < deadline and proc.poll() is None:
        shot = xrobot.Shot(path, area)
        if shows(shot):
            return shot
        time.sleep(step)
    return None


def hold_install(script, marker):
    """Makes QVRSE_OnInstall of the template's install script wait for `marker`."""
    text = open(script, encoding="utf-8").read()
    start = "  if uninstalling then return uninstall() end\n"
    check(start in text, "the template's install script starts QVRSE_OnInstall as the test expects")
    wait = ('  local sleep = GLibTab.kernel32:Get("Sleep")\n'
            '  for _ = 1, 600 do\n'
            '    local seen = io.open("%s") if seen then seen:close() break end\n'
            '    sleep(100)\n'
            '  end\n') % marker
    open(script, "w", encoding="utf-8").write(text.replace(start, start + wait, 1))


def set_log_pixels(dpi):
    for key in (r"HKCU\Control Panel\Desktop",
                r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
        wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")


def main():
    if xrobot.missing_tools() or not os.environ.get("DISPLAY"):
        # Reported as a skip (CTest's SKIP_RETURN_CODE), with the reason.
        print("skipped: no X display or missing tools: " + " ".join(xrobot.missing_tools()))
        return 77
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qvr-new-window-")
    proc = None
    try:
        folder = os.path.join(work, "Contoso Sample")
        if NATIVE:
            r = subprocess.run([qvrpack, "--new", folder], capture_output=True, text=True, errors="replace", env=ENV)
        else:
            r = wine(qvrpack, "--new", "Z:" + folder)
        check(r.returncode == 0, "--new writes the product")
        # The template's few files install in well under a timer tick, so the
        # install page would be gone before anyone could look at it: this copy of
        # the install script waits (at most a minute) until the test has seen the
        # page and made the marker file.
        marker = os.path.join(work, "install-page-seen")
        hold_install(os.path.join(folder, "install.lua"), "Z:" + marker.replace("\\", "/"))
        r = subprocess.run(PACKER + ["--config", "config.lua", "--install", "install.lua", "--uninstall",
                            "uninstall.lua", "--payload", "files", "--skin", "skin", "--output", "Setup.exe"],
                           cwd=folder, capture_output=True, text=True, errors="replace", env=ENV)
        check(r.returncode == 0, "it packs (exit %d) %s" % (r.returncode, r.stderr.strip()))
        reset()

        proc = subprocess.Popen([wine_run, os.path.join(folder, "Setup.exe")], cwd=folder, env=ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = find_window("^" + TITLE + "$", 90)
        if not check(wid is not None, "the window %r appears" % TITLE):
            return 1
        time.sleep(1.5)
        area = geometry(wid)
        check(area is not None and area[2:] == (520, 360), "it is 520 x 360 at 100 %%: %s" % (area,))

        def at(x, y):
            return area[0] + x, area[1] + y

        first = xrobot.Shot(os.path.join(shots, "new-product-first-page.png"), area)
        check(near(first.pixel(20, 300), PAGE), "the first page's background is drawn")
        check(near(first.pixel(*INSTALL_BTN), BUTTON, 30), "the install button is drawn (%s)" % (first.pixel(*INSTALL_BTN),))
        check(near(first.pixel(*START_BTN), PAGE), "no start button yet")

        xdo("mousemove", *at(*INSTALL_BTN))
        time.sleep(0.5)
        hot = xrobot.Shot(os.path.join(shots, "new-product-install-hot.png"), area)
        check(near(hot.pixel(*INSTALL_BTN), BUTTON_HOT, 30), "the install button lights up under the pointer")
        xdo("click", 1)
        page = wait_for_page(proc, os.path.join(shots, "new-product-install-page.png"), area,
                             lambda s: near(s.pixel(*PROGRESS_TRACK), TRACK, 12), 30, 0.2)
        if check(page is not None, "the install page shows its progress bar"):
            check(not near(page.pixel(*INSTALL_BTN), BUTTON, 30), "the install page replaces the first page")
            check(not near(page.pixel(*START_BTN), BUTTON, 30), "no start button while installing")
            time.sleep(1.5)  # five ticks of the progress timer
            moved = xrobot.Shot(os.path.join(shots, "new-product-install-progress.png"), area)
            check(not near(moved.pixel(PROGRESS_TRACK[0] - 426, PROGRESS_TRACK[1]), TRACK, 12),
                  "the progress bar fills from the left (%s)" % (moved.pixel(44, PROGRESS_TRACK[1]),))
            check(near(moved.pixel(*PROGRESS_TRACK), TRACK, 12), "while the install runs it does not reach the end")
        with open(marker, "w"):
            pass

        done = wait_for_page(proc, os.path.join(shots, "new-product-completion-page.png"), area,
                             lambda s: near(s.pixel(*START_BTN), BUTTON, 30), 120, 1)
        check(done is not None, "the completion page shows its start button")
        for rel in ("readme.txt", "uninstall.exe", "Uninst.dar0", "Uninst.dar1"):
            check(os.path.isfile(os.path.join(target(), rel)), "the window's installation has %s" % rel)

        xdo("mousemove", *at(*CLOSE_BTN))
        time.sleep(0.3)
        xdo("click", 1)
        try:
            code = proc.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the close button ends the installer with exit code 0 (%s)" % code)

        # The first page at the other DPI steps: scaled size, the button's image at its scaled place.
        try:
            for percent in (125, 150, 200):
                set_log_pixels(96 * percent // 100)
                scale = percent / 100.0
                proc = subprocess.Popen([wine_run, os.path.join(folder, "Setup.exe")], cwd=folder, env=ENV,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wid = find_window("^" + TITLE + "$", 90)
                if not check(wid is not None, "the window shows at %d %%" % percent):
                    continue
                time.sleep(1.5)
                area = geometry(wid)
                check(area is not None and abs(area[2] - 520 * scale) <= 2 and abs(area[3] - 360 * scale) <= 2,
                      "at %d %% the window is scaled: %s" % (percent, area))
                s = xrobot.Shot(os.path.join(shots, "new-product-first-page-%d.png" % percent), area)
                x, y = round(INSTALL_BTN[0] * scale), round(INSTALL_BTN[1] * scale)
                check(near(s.pixel(x, y), BUTTON, 30), "at %d %% the install button is drawn at its scaled place" % percent)
                xdo("mousemove", area[0] + round(CLOSE_BTN[0] * scale), area[1] + round(CLOSE_BTN[1] * scale))
                time.sleep(0.3)
                xdo("click", 1)
                box = find_window("^提醒$", 20)
                if check(box is not None, "at %d %% the close button asks first" % percent):
                    xdo("key", "--window", box, "Return")
                try:
                    code = proc.wait(30)
                except subprocess.TimeoutExpired:
                    code = None
                check(code == 0, "at %d %% the window closes (%s)" % (percent, code))
        finally:
            set_log_pixels(96)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        reset()
        shutil.rmtree(work, ignore_errors=True)
    print("screenshots in " + shots)
    if xrobot.FAILURES:
        print("%d check(s) failed" % len(xrobot.FAILURES))
        return 1
    return 0


sys.exit(main())
