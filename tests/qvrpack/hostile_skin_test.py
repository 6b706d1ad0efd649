#!/usr/bin/env python3
"""Hostile skins given to both packers: none may crash or hang.

    hostile_skin_test.py <wine-run> <qvrpack.exe> <qvrpack (Linux)>

A skin a designer's tool or an attacker could produce: elements nested
200,000 deep (in each kind of element, within the window's 4 MiB for a
layout), nesting that grows deep through includes, ZIP entries that declare
4 GiB unpacked (the layout, an image the layout uses), entries cut short,
layouts in UTF-16 or with UTF-16 surrogates written as UTF-8, includes of
themselves, 200,000 controls side by side. Each case names what the packer
must do: refuse it with exit code 3 and a `qvrpack:` message that says why
(file, line and the limit where it is about nesting), or pack it. Never a
crash (an exception left to the runtime, a stack overflow, exit code 8 for an
internal error), and within a bounded time.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402

wine_run, pack_exe, pack_native = sys.argv[1:4]
ENV = dict(os.environ, WINEDEBUG="-all", LC_ALL="zh_CN.UTF-8")
TIMEOUT = 300  # seconds per run: bounded, with room for an emulated Wine
FOURGIB = 0xFFFFFF00


def entry(name, data, method=8, declared=None, packed=None, cut=0):
    """One ZIP entry: `declared` overrides the unpacked size, `packed` the
    packed size recorded, `cut` drops bytes from the end of the stored data."""
    raw = zlib.compress(data, 9)[2:-4] if method == 8 else data
    if cut:
        raw = raw[:-cut]
    return dict(name=name.encode("utf-8") if isinstance(name, str) else name, raw=raw, method=method,
                crc=zlib.crc32(data), size=len(data) if declared is None else declared,
                packed=len(raw) if packed is None else packed)


def zip_of(entries):
    body, directory = b"", b""
    for e in entries:
        offset = len(body)
        fields = struct.pack("<HHHIIIIHH", 20, 0x0800, e["method"], 0x00210000, e["crc"], e["packed"], e["size"],
                             len(e["name"]), 0)
        body += b"PK\x03\x04" + fields + e["name"] + e["raw"]
        directory += (b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0x20, offset) +
                      e["name"])
    return body + directory + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries),
                                                          len(directory), len(body), 0)


PAGES = (b'<Window><TabLayout name="TabMain"><VerticalLayout name="VertInitView"><Button name="BtnInstall" '
         b'bkimage="Image/a.png"/><RichEdit name="EditInstallPath"/></VerticalLayout></TabLayout>%s</Window>')


def layout(inner=b""):
    return PAGES % inner


def nested(kind, depth):
    """`depth` elements of one kind inside each other, closed when the layout
    stays within 4 MiB (an unclosed one is as hostile to a recursive reader)."""
    open_tag, close_tag = b"<%s>" % kind, b"</%s>" % kind
    closed = len(open_tag + close_tag) * depth < (4 << 20) - 512
    return layout(open_tag * depth + (close_tag * depth if closed else b""))


def skin(*entries):
    return zip_of([entry("Image/a.png", b"\x89PNG not really")] + list(entries))


def cases():
    deep = 200000
    table = []
    for kind in (b"VerticalLayout", b"HorizontalLayout", b"TabLayout", b"Container", b"Button", b"Label",
                 b"Option", b"Window", b"Include", b"Image", b"Font", b"Nothing", b"x"):
        table.append(("deep <%s> x%d" % (kind.decode(), deep), skin(entry("Layout/Layout.xml", nested(kind, deep))),
                      "refused", "Layout/Layout.xml:1: elements nested more than 256 levels deep"))
    # 250 levels in each of three included documents: each within the limit,
    # 750 levels together as the window counts them.
    part = b"<VerticalLayout>" * 250 + b"<Include source=\"%s\"/>" + b"</VerticalLayout>" * 250
    table.append(("deep through includes", skin(entry("Layout/Layout.xml", layout(part % b"a.xml")),
                                                entry("a.xml", b"<Window>" + part % b"b.xml" + b"</Window>"),
                                                entry("b.xml", b"<Window>" + part % b"c.xml" + b"</Window>"),
                                                entry("c.xml", b"<Window><Label/></Window>")),
                  "refused", "a.xml:1: <VerticalLayout> is nested more than 256 levels deep"))
    table.append(("layout declares 4 GiB", skin(entry("Layout/Layout.xml", layout(), declared=FOURGIB)),
                  "refused", "entry Layout/Layout.xml is damaged: it declares 4294967040 bytes unpacked from"))
    table.append(("image declares 4 GiB", zip_of([entry("Image/a.png", b"\x89PNG" * 100, declared=FOURGIB),
                                                  entry("Layout/Layout.xml", layout())]),
                  "refused", "entry Image/a.png is damaged: it declares 4294967040 bytes unpacked from"))
    table.append(("stored layout declares 4 GiB packed", skin(entry("Layout/Layout.xml", layout(), method=0,
                                                                    packed=FOURGIB, declared=FOURGIB)),
                  "refused", "entry Layout/Layout.xml is cut short"))
    table.append(("deflate stream cut short", skin(entry("Layout/Layout.xml", layout() * 20, cut=40)),
                  "refused", "entry Layout/Layout.xml is damaged"))
    whole = skin(entry("Layout/Layout.xml", layout()))
    table.append(("package cut in half", whole[:len(whole) // 2], "refused", "is not a ZIP package"))
    far = bytearray(whole)
    record = far.rfind(b"PK\x01\x02")  # the layout's directory record: its local header 4 GiB on
    struct.pack_into("<I", far, record + 42, 0xFFFFFFF0)
    table.append(("local header offset near 4 GiB", bytes(far), "refused", "entry Layout/Layout.xml is damaged"))
    utf16 = b"\xff\xfe" + layout().decode().encode("utf-16-le")
    table.append(("layout in UTF-16", skin(entry("Layout/Layout.xml", utf16)), "refused", "Layout/Layout.xml:1:"))
    surrogates = layout(b'<Label text="\xed\xa0\x80\xed\xbf\xbf"/><\xed\xa0\x80Label/>')
    table.append(("UTF-16 surrogates written as UTF-8", skin(entry("Layout/Layout.xml", surrogates)), "packs", None))
    table.append(("entry names with lone surrogates",
                  skin(entry("Layout/Layout.xml", layout(b'<Label bkimage="Image/\xed\xb0\x80.png"/>')),
                       entry(b"Image/\xed\xb0\x80.png", b"x"), entry(b"Image/\xff\xfe.png", b"y")), "packs", None))
    table.append(("layout includes itself",
                  skin(entry("Layout/Layout.xml", layout(b'<Include source="Layout/Layout.xml"/>' * 20000))),
                  "packs", None))
    table.append(("includes of each other",
                  skin(entry("Layout/Layout.xml", layout(b'<Include source="a.xml"/>')),
                       entry("a.xml", b"<Window>" + b'<Include source="b.xml"/>' * 3000 + b"</Window>"),
                       entry("b.xml", b"<Window>" + b'<Include source="a.xml"/><Label/>' * 3000 + b"</Window>")),
                  "packs", None))
    table.append(("200,000 controls side by side",
                  skin(entry("Layout/Layout.xml", layout(b"<Label/>\n" * 200000))), "packs", None))
    table.append(("layout over 4 MiB", skin(entry("Layout/Layout.xml", layout(b" " * (4 << 20)))),
                  "refused", "at most 4194304 bytes"))
    return table


def run(which, args, cwd):
    cmd = ([wine_run, pack_exe] if which == "windows" else [pack_native]) + args
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, errors="replace", env=ENV, timeout=TIMEOUT)
        return p.returncode, p.stdout + p.stderr, time.monotonic() - start
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start


def main():
    only = os.environ.get("QVR_HOSTILE_ONLY")  # a case name part, to run fewer by hand
    with tempfile.TemporaryDirectory(prefix="qvr-hostile-") as work:
        with open(os.path.join(work, "install.lua"), "w") as f:
            f.write("function QVRSE_OnInstall() end\n")
        for n, (name, data, expect, message) in enumerate(cases()):
            if only and only not in name:
                continue
            with open(os.path.join(work, "skin%d.zip" % n), "wb") as f:
                f.write(data)
            for which in ("windows", "linux"):
                out = "out%d-%s.exe" % (n, which)
                code, text, seconds = run(which, ["--install", "install.lua", "--skin", "skin%d.zip" % n,
                                                  "--output", out], work)
                what = "%s, %s packer (exit %s, %.1f s)" % (name, which, code, seconds)
                crashed = code is None or code not in (0, 3) or any(
                    s in text for s in ("internal error", "terminate called", "Unhandled", "stack overflow",
                                        "Segmentation", "wine: "))
                if not check(not crashed, what + ": no crash, no hang"):
                    print("    " + text.strip().replace("\n", "\n    ")[-1500:])
                    continue
                if expect == "packs":
                    check(code == 0 and os.path.exists(os.path.join(work, out)), what + ": packs")
                else:
                    lines = [l for l in text.splitlines() if l.startswith("qvrpack: ") and "warning" not in l]
                    ok = code == 3 and any(message in l for l in lines)
                    if not check(ok, what + ": refused with \"%s\"" % message):
                        print("    " + text.strip().replace("\n", "\n    ")[-800:])
                    check(not os.path.exists(os.path.join(work, out)), what + ": nothing written")
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
