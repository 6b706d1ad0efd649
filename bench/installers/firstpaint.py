#!/usr/bin/env python3
"""First paint and idle memory of the installer window, ours against NSIS.

    firstpaint.py <build dir> [runs]        (default 5 runs each after one warm-up)

With FIRSTPAINT_BASELINE=<an earlier ContosoTranslatorSetup.exe> that build
is measured too, in the same alternation, as "baseline": a change is judged
by the ratios of one run, under the same load.

Both installers carry the sample product's payload and are started by hand
(no silent switch) under Wine on the X display, in alternation:

- ours: the shipped ContosoTranslatorSetup.exe, in a folder of its own with
  the product's statistics DLLs beside it, as the product ships it;
- NSIS: firstpaint.nsi, the Modern UI 2 pages welcome/licence/directory/
  install files (Simplified Chinese), packed by makensis.

A third column, the floor, is firstpaint_floor.exe: a window that only
paints a picture, linked against kernel32/user32/gdi32 alone, started the
same way: what Wine itself costs from a process start to a painted window on
this machine, so that the part above it is the installers' own.

Each run is measured the same way, from this process through libX11 (no
screenshot program): the time from starting the process to its window being
mapped (the MapNotify of the root window's structure events, heard of as it
comes) and to its first paint (the first capture of the window's area, read
from the root window, that is not blank: more than a few colours on a
4-pixel grid; captures follow each other at a few milliseconds, the
resolution of that figure, reported), then, with the first page idle for a few seconds, the memory of the Windows
process as Linux sees it (/proc/<pid>: resident set and private bytes; where
32-bit code runs under qemu-user that includes the emulator's own share, the
same for both). The prefix's wineserver and a desktop (firstpaint_floor.exe /hold) are kept
running for the whole run: each start pays for its own process, as on Windows. The table goes to stdout and to <build>/bench-installers/firstpaint.md.
"""
import ctypes
import ctypes.util
import os
import select
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "common"))
import xrobot  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
work = os.path.join(build, "bench-installers", "firstpaint")
wine_run = os.path.join(build, "wine-run")
FLOOR_EXE = os.path.join(build, "bench-installers", "firstpaint_floor.exe")
COLD_DESKTOP = os.environ.get("FIRSTPAINT_DESKTOP") == "cold"

IDLE_SECONDS = 4.0      # the first page left alone before memory is read
PAINT_COLOURS = 16      # a painted window shows more colours than this on a 4-pixel grid
START_TIMEOUT = 120.0


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def stage_ours(exe=None, name="ours"):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(exe or os.path.join(build, "bin", "ContosoTranslatorSetup.exe"),
                os.path.join(folder, "ContosoTranslatorSetup.exe"))
    for dll in ("qmstat.dll", "qmnet.dll"):
        src = os.path.join(build, "sample", "bin", dll)
        if os.path.exists(src):
            shutil.copy(src, folder)
    return os.path.join(folder, "ContosoTranslatorSetup.exe")


def make_nsis():
    """The NSIS installer, made again when the payload or the script changed."""
    payload = os.path.join(build, "sample", "payload", "stage")
    manifest = os.path.join(build, "sample", "payload", "manifest.txt")
    nsi = os.path.join(ROOT, "bench", "installers", "firstpaint.nsi")
    out = os.path.join(work, "nsis", "ContosoBenchUISetup.exe")
    stamp = out + ".stamp"
    key = "%s %s" % (os.path.getmtime(manifest), os.path.getmtime(nsi))
    if os.path.exists(out) and os.path.exists(stamp) and open(stamp).read() == key:
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    # Unicode NSIS reads a licence text as UTF-8 when it has the byte order mark.
    licence = os.path.join(work, "nsis", "licence.txt")
    text = open(os.path.join(ROOT, "sample", "data", "licence.txt"), encoding="utf-8").read()
    open(licence, "w", encoding="utf-8-sig").write(text)
    log("packing the NSIS installer (makensis, %s)" % payload)
    subprocess.run(["makensis", "-V1", "-DOUTFILE=" + out, "-DPAYLOAD_DIR=" + payload, "-DLICENCE=" + licence, nsi],
                   check=True)
    open(stamp, "w").write(key)
    return out


def private_and_rss(pid):
    """Resident set and private bytes (KiB) of a Linux process."""
    rss = private = None
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
        private = 0
        for line in open("/proc/%d/smaps_rollup" % pid):
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                private += int(line.split()[1])
    except OSError:
        pass
    return rss, private


class XScreen:
    """The X display watched from this process through libX11 (ctypes, no
    package beyond the X library that xdotool already needs): the root
    window's structure events tell the moment a top-level window is mapped,
    and captures of the window's area only, read straight into this process,
    tell its first paint. A capture of the 600 x 460 window takes a few
    milliseconds, the resolution of the paint figure (reported)."""

    MAP_NOTIFY, UNMAP_NOTIFY = 19, 18
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    Z_PIXMAP = 2

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        vp, ul, c_int, c_uint = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
        x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = vp, [ctypes.c_char_p]
        x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ul, [vp]
        x.XConnectionNumber.argtypes = [vp]
        x.XSelectInput.argtypes = [vp, ul, ctypes.c_long]
        x.XPending.argtypes = [vp]
        x.XNextEvent.argtypes = [vp, vp]
        x.XFlush.argtypes = [vp]
        x.XSync.argtypes = [vp, c_int]
        x.XInternAtom.restype, x.XInternAtom.argtypes = ul, [vp, ctypes.c_char_p, c_int]
        x.XGetWindowProperty.argtypes = [vp, ul, ul, ctypes.c_long, ctypes.c_long, c_int, ul, ctypes.POINTER(ul),
                                         ctypes.POINTER(c_int), ctypes.POINTER(ul), ctypes.POINTER(ul),
                                         ctypes.POINTER(vp)]
        x.XGetGeometry.argtypes = [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(c_int), ctypes.POINTER(c_int),
                                   ctypes.POINTER(c_uint), ctypes.POINTER(c_uint), ctypes.POINTER(c_uint),
                                   ctypes.POINTER(c_uint)]
        x.XGetImage.restype = ctypes.POINTER(self.XImage)
        x.XGetImage.argtypes = [vp, ul, c_int, c_int, c_uint, c_uint, ul, c_int]
        x.XFree.argtypes = [vp]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [vp, c_int]
        # A window that goes away between an event and a request is no
        # reason to end this process (Xlib's default handler would).
        self._handler = ctypes.CFUNCTYPE(c_int, vp, vp)(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self.d = x.XOpenDisplay(None)
        if not self.d:
            raise SystemExit("cannot open the X display %s" % os.environ.get("DISPLAY"))
        self.root = x.XDefaultRootWindow(self.d)
        self.screen_size = (x.XDisplayWidth(self.d, 0), x.XDisplayHeight(self.d, 0))
        self.fd = x.XConnectionNumber(self.d)
        self.net_wm_name = x.XInternAtom(self.d, b"_NET_WM_NAME", 0)
        self.wm_name = x.XInternAtom(self.d, b"WM_NAME", 0)
        self.event = (ctypes.c_long * 24)()
        x.XSelectInput(self.d, self.root, self.SUBSTRUCTURE_NOTIFY_MASK)
        x.XSync(self.d, 1)  # from here on every top-level window's mapping is heard of

    def drain(self):
        """Drops the events so far (the previous run's windows)."""
        while self.x.XPending(self.d):
            self.x.XNextEvent(self.d, self.event)

    def name(self, wid):
        for atom in (self.net_wm_name, self.wm_name):
            typ, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            prop = ctypes.c_void_p()
            if self.x.XGetWindowProperty(self.d, wid, atom, 0, 1024, 0, 0, ctypes.byref(typ), ctypes.byref(fmt),
                                         ctypes.byref(n), ctypes.byref(after), ctypes.byref(prop)) == 0 and prop:
                text = ctypes.string_at(prop, n.value).decode("utf-8", "replace")
                self.x.XFree(prop)
                if text:
                    return text
        return ""

    def geometry(self, wid):
        """x, y, width, height of a top-level window (no window manager: its
        parent is the root), or None when it is gone."""
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.x.XGetGeometry(self.d, wid, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y), ctypes.byref(w),
                                   ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            return None
        return x.value, y.value, w.value, h.value

    def wait_mapped(self, title, t0, timeout, alive):
        """The id of the first window mapped from now on whose name holds
        `title` and that is wider than 100 pixels, and the moment (monotonic)
        its mapping was heard of (its name and size may come a little later:
        they are looked at every few milliseconds); (None, None) when none
        came within the timeout."""
        mapped = {}  # window: when its MapNotify came
        while time.monotonic() - t0 < timeout and alive():
            select.select([self.fd], [], [], 0.003)
            while self.x.XPending(self.d):
                self.x.XNextEvent(self.d, self.event)
                kind = self.event[0] & 0xFFFFFFFF
                wid = self.event[5]  # XMapEvent/XUnmapEvent: window
                if kind == self.MAP_NOTIFY:
                    mapped[wid] = time.monotonic()
                elif kind == self.UNMAP_NOTIFY:
                    mapped.pop(wid, None)
            for wid, when in mapped.items():
                g = self.geometry(wid)
                if g and g[2] > 100 and title in self.name(wid):
                    return wid, when
        return None, None

    def painted(self, wid):
        """Whether the window shows a painted picture on the screen: more
        than PAINT_COLOURS colours on a 4-pixel grid of its area, read from
        the root window (what a person sees). None when it is gone."""
        g = self.geometry(wid)
        if not g:
            return None
        x0, y0 = max(g[0], 0), max(g[1], 0)
        w, h = min(g[0] + g[2], self.screen_size[0]) - x0, min(g[1] + g[3], self.screen_size[1]) - y0
        if w <= 0 or h <= 0:
            return False
        img = self.x.XGetImage(self.d, self.root, x0, y0, w, h, 0xFFFFFFFF, self.Z_PIXMAP)
        if not img:
            return None
        try:
            im = img.contents
            if im.bits_per_pixel != 32:
                raise SystemExit("the capture has %d bits per pixel; expected 32 (Xvfb at depth 24)" %
                                 im.bits_per_pixel)
            pixels = memoryview(ctypes.string_at(im.data, im.bytes_per_line * im.height)).cast("I")
            per_row = im.bytes_per_line // 4
            seen = set()
            for row in range(0, im.height, 4):
                seen.update(pixels[row * per_row:row * per_row + im.width:4])
                if len(seen) > PAINT_COLOURS:
                    return True
            return False
        finally:
            self.x.XFree(img.contents.data)
            self.x.XFree(img)


class NoWindow(Exception):
    pass


RETRIES = []  # starts that ended without a window and were made again
CAPTURES = []  # seconds each capture of a window's area took
SCREEN = None
LOAD_AT_START = None


def measured_run(name, exe, title, keep_shot=None):
    """one_run, made again once when the start ended without a window (now
    and then a Wine start right after the previous process was killed)."""
    try:
        return one_run(name, exe, title, keep_shot)
    except NoWindow as e:
        log("%s; once more" % e)
        RETRIES.append(str(e))
        time.sleep(3.0)
        return one_run(name, exe, title, keep_shot)


def one_run(name, exe, title, keep_shot=None):
    """Seconds to mapped and to first paint, and memory at idle, of one start."""
    SCREEN.drain()
    t0 = time.monotonic()
    proc = subprocess.Popen([wine_run, exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        alive = lambda: proc.poll() is None  # noqa: E731
        wid, mapped_at = SCREEN.wait_mapped(title, t0, START_TIMEOUT, alive)
        if not wid:
            raise NoWindow("%s: no window within %d s (exit code %s)" % (name, START_TIMEOUT, proc.poll()))
        while True:
            c0 = time.monotonic()
            shown = SCREEN.painted(wid)
            c1 = time.monotonic()
            CAPTURES.append(c1 - c0)
            if shown:
                break
            if shown is None:  # Wine replaced the window's X window while setting it up
                wid, _ = SCREEN.wait_mapped(title, t0, START_TIMEOUT, alive)
                if not wid:
                    raise NoWindow("%s: the window went away before it painted" % name)
            if c1 - t0 > START_TIMEOUT:
                raise SystemExit("%s: the window stayed blank" % name)
            time.sleep(0.001)  # the processor for the installer between captures (the machine may have 2 cores)
        mapped, first_paint = mapped_at - t0, c1 - t0
        time.sleep(IDLE_SECONDS)
        if keep_shot:
            xrobot.Shot(keep_shot, SCREEN.geometry(wid))
        rss, private = private_and_rss(proc.pid)
        return mapped, first_paint, rss, private
    finally:
        proc.kill()
        proc.wait()
        time.sleep(1.0)  # the wineserver lets go of the process (its single-instance mutex among others)
        if COLD_DESKTOP:
            time.sleep(2.0)  # and the desktop ends


def main():
    try:
        measure()
    finally:
        subprocess.run([wine_run, "--kill"])


def measure():
    if xrobot.missing_tools() or not shutil.which("makensis"):
        raise SystemExit("missing tools: %s" % (xrobot.missing_tools() + ([] if shutil.which("makensis") else
                                                                          ["makensis"])))
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no X display (firstpaint.sh starts Xvfb)")
    os.makedirs(work, exist_ok=True)
    global SCREEN, LOAD_AT_START
    SCREEN = XScreen()
    LOAD_AT_START = os.getloadavg()[0]
    # One wineserver for the whole run, started before the first start: each
    # start then pays for its own process only, as on Windows.
    env = dict(os.environ, WINEPREFIX=os.path.join(build, "wineprefix"))
    subprocess.run(["wineserver", "-p"], env=env)
    # And one desktop: under Wine it is a process of its own that the first
    # window of a session starts and that ends about a second after the last
    # program using it, so that a start would pay for it or not by chance
    # (the runs are a second apart). Kept up, every start finds it there, as
    # on Windows.
    # FIRSTPAINT_DESKTOP=cold instead lets it end before every start: each
    # start pays for the desktop as well (the first program of a session).
    if COLD_DESKTOP:
        measure_with_desktop()
        return
    holder = subprocess.Popen([wine_run, FLOOR_EXE, "/hold"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3.0)
        measure_with_desktop()
    finally:
        holder.kill()
        holder.wait()


def measure_with_desktop():
    sides = [("ours", stage_ours(), "Contoso 翻译 标准版安装"), ("NSIS MUI2", make_nsis(), "ContosoBenchUI"),
             ("floor", FLOOR_EXE, "QvrFirstPaintFloor")]
    baseline = os.environ.get("FIRSTPAINT_BASELINE")
    if baseline:
        sides.append(("baseline", stage_ours(os.path.abspath(baseline), "baseline"), "Contoso 翻译 标准版安装"))
    sizes = {name: os.path.getsize(exe) for name, exe, _ in sides}
    results = {name: [] for name, _, _ in sides}
    for name, exe, title in sides:  # warm-up: the first Wine start of a program costs more
        log("warm-up: %s" % name)
        measured_run(name, exe, title, keep_shot=os.path.join(work, name.split()[0].lower() + "-first-page.png"))
    for i in range(runs):
        order = sides[i % len(sides):] + sides[:i % len(sides)]
        if i % 2:
            order = order[::-1]
        for name, exe, title in order:
            r = measured_run(name, exe, title)
            results[name].append(r)
            log("run %d %-9s mapped %.2f s, painted %.2f s, RSS %s KiB, private %s KiB" % ((i + 1, name) + r))

    def med(name, k):
        values = [r[k] for r in results[name] if r[k] is not None]
        return statistics.median(values) if values else float("nan")

    ours, nsis, floor = "ours", "NSIS MUI2", "floor"
    others = [name for name, _, _ in sides if name not in (ours, nsis)]
    lines = [
        "# First paint and idle memory of the installer window (%d runs each, medians)" % runs,
        "",
        "Under Wine %s and Xvfb on this machine (%d cores, shared), %s;"
        % (subprocess.run(["wine", "--version"], stdout=subprocess.PIPE, text=True).stdout.strip(), os.cpu_count(),
           "32-bit code emulated by qemu-user" if os.path.exists("/proc/sys/fs/binfmt_misc/qemu-i386")
           else "32-bit code run natively"),
        "both installers carry the sample product's payload and were started in alternation; the floor is a",
        "window that only paints (firstpaint_floor.exe: Wine's own cost from a process start to a painted window).",
        ("The wineserver is kept up for the whole run; the desktop is not (FIRSTPAINT_DESKTOP=cold): each start "
         "pays for it." if COLD_DESKTOP else
         "The wineserver and the desktop are kept up for the whole run (each start pays for its own process only)."),
        "Mapped: the window's MapNotify on the root window, heard of as it comes; first paint: the first capture of",
        "the window's area (XGetImage of the root window) with more than %d colours on a 4-pixel grid, captures"
        % PAINT_COLOURS,
        "back to back, each %.1f ms (median; the resolution of the paint figure)." % (
            1000 * statistics.median(CAPTURES) if CAPTURES else float("nan")),
        "Load average at the start / end: %s / %s." % (LOAD_AT_START, os.getloadavg()[0]),
        "",
        "| | ours | NSIS MUI2 | ours / NSIS |" + "".join(" %s | %s / NSIS |" % (o, o) for o in others),
        "|---|---|---|---|" + "---|---|" * len(others),
    ]
    for label, k, unit, scale in (("start to window mapped", 0, "s", 1), ("start to first paint", 1, "s", 1),
                                  ("resident set at idle on the first page", 2, "MiB", 1 / 1024),
                                  ("private bytes at idle on the first page", 3, "MiB", 1 / 1024)):
        a, b = med(ours, k) * scale, med(nsis, k) * scale
        row = "| %s | %.2f %s | %.2f %s | %.2f |" % (label, a, unit, b, unit, a / b if b else float("nan"))
        for o in others:
            c = med(o, k) * scale
            row += " %.2f %s | %.2f |" % (c, unit, c / b if b else float("nan"))
        lines.append(row)
    lines.append("| installer size | %.1f MiB | %.1f MiB | %.2f |" % (sizes[ours] / 2 ** 20, sizes[nsis] / 2 ** 20,
                                                                      sizes[ours] / sizes[nsis]))
    lines += ["", "Above the floor (the installer's own part, medians): mapped ours %.2f s, NSIS %.2f s (%.2f); "
              "first paint ours %.2f s, NSIS %.2f s (%.2f)." % (
                  med(ours, 0) - med(floor, 0), med(nsis, 0) - med(floor, 0),
                  (med(ours, 0) - med(floor, 0)) / (med(nsis, 0) - med(floor, 0)),
                  med(ours, 1) - med(floor, 1), med(nsis, 1) - med(floor, 1),
                  (med(ours, 1) - med(floor, 1)) / (med(nsis, 1) - med(floor, 1)))]
    if RETRIES:
        lines += ["", "Starts made again (no window): %d (%s)" % (len(RETRIES), "; ".join(RETRIES))]
    lines += ["", "Every run (mapped s, painted s, RSS KiB, private KiB):", ""]
    for name in [ours, nsis] + others:
        lines.append("- %s: %s" % (name, "; ".join("%.2f, %.2f, %s, %s" % r for r in results[name])))
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(build, "bench-installers", "firstpaint.md"), "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
