#!/usr/bin/env python3
"""A product team's first hour with qvrpack, under Wine.

    new_product_test.py <wine-run> <qvrpack.exe> <docs folder> <wine prefix>

- qvrpack --new writes a product (three scripts, skin, payload folder) whose
  skin is the minimal skin of docs/skins.md; packed as written it gives no
  warning, installs silently and uninstalls silently through its
  uninstall.exe (files and registry keys gone); --new refuses a folder that
  holds files.
- Mistakes get clear messages: a misspelt Lua_ function with file and line
  (and only real calls: not comments, strings, fields or the scripts' own
  Lua_ helpers), a skin without Layout/Layout.xml, a layout that would not
  load, a skin without a control the window needs or with an element the
  window drops (warnings, the installer is still written).
- A payload of several MiB shows what is packed and plain progress lines
  when the output is no console, then the summary.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

wine_run, qvrpack, docs_dir, prefix = sys.argv[1:5]
# The Windows packer runs under Wine; the Linux one (no .exe) runs as it is.
NATIVE = not qvrpack.lower().endswith(".exe")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402
ENV = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH="1735689600")


def run(args, cwd, timeout=240):
    p = subprocess.run([wine_run] + args, cwd=cwd, capture_output=True, text=True, errors="replace", env=ENV,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def pack(cwd, args):
    if NATIVE:
        p = subprocess.run([qvrpack] + args, cwd=cwd, capture_output=True, text=True, errors="replace", env=ENV,
                           timeout=240)
        return p.returncode, p.stdout, p.stderr
    return run([qvrpack] + args, cwd)


def program_files():
    wow64 = os.path.isdir(os.path.join(prefix, "drive_c", "windows", "syswow64"))
    return os.path.join(prefix, "drive_c", "Program Files (x86)" if wow64 else "Program Files")


def reg_exists(key):
    code, _, _ = run(["reg", "query", "HKLM\\" + key, "/reg:32"], cwd="/")
    return code == 0


def doc_skin():
    """{relative path: text} of the minimal skin in docs/skins.md."""
    page = open(os.path.join(docs_dir, "skins.md"), encoding="utf-8").read()
    return {m.group(1): m.group(2) + "\n"
            for m in re.finditer(r"<!-- example: notes-window/skin/(\S+) -->\n```\w*\n(.*?)\n```", page, re.S)}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def template_product(work):
    folder = os.path.join(work, "Contoso Sample")
    code, out, err = pack(work, ["--new", "Contoso Sample"])
    check(code == 0, "--new writes a product (exit %d) %s" % (code, err.strip()))
    names = sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                   for d, _, fs in os.walk(folder) for f in fs)
    check({"config.lua", "install.lua", "uninstall.lua", "files/readme.txt", "skin/Layout/Layout.xml",
           "skin/font.xml"} <= set(names), "the product has its scripts, skin and payload folder: %s" % names)
    check("qvrpack --config config.lua --install install.lua" in out, "--new says how to pack it")
    config = open(os.path.join(folder, "config.lua"), encoding="utf-8").read()
    check('global_product_name = "Contoso Sample"' in config, "the product is named after its folder")
    for script in ("config.lua", "install.lua", "uninstall.lua"):
        text = open(os.path.join(folder, script), encoding="utf-8").read()
        check(text.startswith("-- ") and text.count("\n--") >= 4, "%s is commented" % script)
    skin = doc_skin()
    check(len(skin) >= 8, "skins.md shows its minimal skin (%d files)" % len(skin))
    for rel, text in skin.items():
        path = os.path.join(folder, "skin", rel)
        check(os.path.isfile(path) and open(path, encoding="utf-8").read() == text,
              "the template's skin/%s is the one skins.md shows" % rel)

    code, _, err = pack(work, ["--new", "Contoso Sample"])
    check(code == 2 and "holds files already" in err, "--new refuses a folder that holds files (exit %d: %s)" %
          (code, err.strip()))

    args = ["--config", "config.lua", "--install", "install.lua", "--uninstall", "uninstall.lua", "--payload", "files",
            "--skin", "skin", "--product-name", "Contoso Sample", "--version", "1.0.0.0", "--output", "Setup.exe"]
    code, out, err = pack(folder, args)
    check(code == 0, "the new product packs as written (exit %d) %s" % (code, err.strip()))
    check("warning" not in err, "its skin gives no warning: %s" % err.strip())

    target = os.path.join(program_files(), "Contoso Sample")
    shutil.rmtree(target, ignore_errors=True)
    try:
        code, _, _ = run([os.path.join(folder, "Setup.exe"), "/InstallSlience", "true", "/SuppressMsgBoxes"], folder)
        check(code == 0, "it installs silently (exit %d)" % code)
        for rel in ("readme.txt", "uninstall.exe", "Uninst.dar0", "Uninst.dar1"):
            check(os.path.isfile(os.path.join(target, rel)), "the installation has %s" % rel)
        check(reg_exists("SOFTWARE\\ContosoSample") and
              reg_exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ContosoSample"),
              "the product's key and its uninstall entry are written")

        code, _, _ = run([os.path.join(target, "uninstall.exe"), "/uninstall", "/SuppressMsgBoxes"], target)
        # The running uninstall.exe is deleted at the next restart: the run
        # ends with 3010 (a Unix parent sees its low byte, 194, through Wine).
        check(code in (3010, 3010 & 0xFF), "it uninstalls silently, a restart pending (exit %d)" % code)
        left = sorted(os.listdir(target)) if os.path.isdir(target) else []
        check(left in ([], ["uninstall.exe"]), "only the running uninstall.exe is left for the restart: %s" % left)
        check(not reg_exists("SOFTWARE\\ContosoSample") and
              not reg_exists("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ContosoSample"),
              "the product's keys are gone")
    finally:
        shutil.rmtree(target, ignore_errors=True)
    return folder


# Script snippets: the Lua_ names qvrpack must report, as (line, name, suggestion).
SCRIPT_CASES = [
    ("a misspelt call",
     'function QVRSE_OnInstall()\n  Lua_CreateDirectory("x")\n  Lua_RegAd("HKLM", "k", "v", "REG_SZ", "d", true)\nend\n',
     [(3, "Lua_RegAd", "Lua_RegAdd")]),
    ("a name no function is near",
     'Lua_FormatDisk("C:")\n', [(1, "Lua_FormatDisk", None)]),
    ("comments, strings, fields and the script's own helpers are no calls",
     '-- Lua_Comment()\n--[[ Lua_LongComment() ]]\nlocal s = "Lua_InString" .. [[Lua_InLong]]\n'
     'local t = {}\nt.Lua_Field = 1\nt:Lua_Method()\n'
     'function Lua_MyHelper() end\nLua_MyHelper()\nlocal function Lua_Local() end\nLua_Local()\n'
     'Lua_Assigned = 1\nprint(Lua_Assigned)\n', []),
    ("every unknown name is listed",
     'Lua_A1()\nLua_Logout("x")\n\nLua_MsgBx("t")\n', [(1, "Lua_A1", None), (4, "Lua_MsgBx", "Lua_MsgBox")]),
]


def script_checks(work):
    for title, source, expected in SCRIPT_CASES:
        folder = tempfile.mkdtemp(prefix="script-", dir=work)
        write(os.path.join(folder, "install.lua"), source)
        code, out, err = pack(folder, ["--install", "install.lua", "--output", "Setup.exe"])
        written = os.path.exists(os.path.join(folder, "Setup.exe"))
        if not expected:
            check(code == 0 and written, "%s: packs (exit %d) %s" % (title, code, err.strip()))
            continue
        check(code == 4 and not written, "%s: refused with exit 4, no installer (exit %d)" % (title, code))
        for line, name, suggestion in expected:
            text = "install.lua:%d: unknown function %s" % (line, name)
            text += " (did you mean %s?)" % suggestion if suggestion else " (the engine has no such function)"
            check(text in err, "%s: says %r\n%s" % (title, text, err))


LAYOUT_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<Window size="400,300">\n  <Container>\n'
LAYOUT_TAIL = '  </Container>\n</Window>\n'


def skin_checks(work):
    skin = doc_skin()
    layout = skin["Layout/Layout.xml"]
    cases = [
        # (title, files of the skin {rel: text} or None for the doc skin with a changed layout, expected exit,
        #  texts the messages must hold, texts they must not)
        ("a skin without Layout/Layout.xml", {"font.xml": skin["font.xml"]}, 3,
         ["has no Layout/Layout.xml, the layout of the installer window"], []),
        ("an attribute in single quotes", {"Layout/Layout.xml": LAYOUT_HEAD + "    <Label text='x' />\n" + LAYOUT_TAIL},
         3, ["skin Layout/Layout.xml:4: the value of text must be in double quotes", "could not load it"], []),
        ("an element left open", {"Layout/Layout.xml": LAYOUT_HEAD + "    <VerticalLayout>\n" + LAYOUT_TAIL}, 3,
         ["skin Layout/Layout.xml:5: expected </VerticalLayout>"], []),
        ("the start button missing",
         dict(skin, **{"Layout/Layout.xml": re.sub(r'<Button name="BtnStart".*?/>', "", layout, flags=re.S)}), 0,
         ['warning: the layout has no Button named "BtnStart"'], ["TabMain", "BtnInstall"]),
        ("the install button outside its page",
         dict(skin, **{"Layout/Layout.xml": layout.replace('<Button name="BtnInstall"', '<Button name="BtnInstallX"')
                       .replace('<Control />\n      <Button name="minbtn"',
                                '<Button name="BtnInstall" />\n      <Button name="minbtn"')}), 0,
         ['"BtnInstall" is not inside "VertInitView"'], []),
        ("a known element the window does not build, a misspelt one, a missing image",
         dict(skin, **{"Layout/Layout.xml": layout.replace(
             '<Control />\n        <Label name="LabelInstallValue"',
             '<List><Button name="Lost" /></List>\n        <Buton />\n'
             '        <Control bkimage="Image/Missing.png" />\n        <Label name="LabelInstallValue"')}), 0,
         ["<List> is known but not built by the installer window: it is dropped with everything inside it",
          "<Buton> is no element the installer window knows", "bkimage names Image/Missing.png"], []),
    ]
    for title, files, exit_code, wanted, unwanted in cases:
        folder = tempfile.mkdtemp(prefix="skin-", dir=work)
        write(os.path.join(folder, "install.lua"), "function QVRSE_BeforeInit() end\n")
        for rel, text in files.items():
            write(os.path.join(folder, "skin", rel), text)
        code, out, err = pack(folder, ["--install", "install.lua", "--skin", "skin", "--output", "Setup.exe"])
        written = os.path.exists(os.path.join(folder, "Setup.exe"))
        check(code == exit_code and written == (exit_code == 0),
              "%s: exit %d (%d), installer %s" % (title, exit_code, code, "written" if written else "not written"))
        for text in wanted:
            check(text in err, "%s: says %r\n%s" % (title, text, err))
        for text in unwanted:
            check(text not in err, "%s: says nothing of %s" % (title, text))


def progress_check(work):
    folder = os.path.join(work, "big")
    os.makedirs(os.path.join(folder, "files"))
    rnd = __import__("random").Random(7)
    for i in range(3):
        with open(os.path.join(folder, "files", "data%d.bin" % i), "wb") as f:
            f.write(rnd.randbytes(2 << 20))
    write(os.path.join(folder, "install.lua"), "function QVRSE_BeforeInit() end\n")
    code, out, err = pack(folder, ["--install", "install.lua", "--payload", "files", "--output", "Setup.exe"])
    check(code == 0, "a 6 MiB payload packs (exit %d)" % code)
    lines = out.splitlines()
    check(lines and lines[0].startswith("packing payload files: 3 files, 6144 KiB"),
          "it first says what is packed: %r" % (lines[:1],))
    steps = [l for l in lines if l.startswith("packing payload: ")]
    check(len(steps) >= 3 and steps[-1] == "packing payload: 100% (6144 of 6144 KiB)",
          "plain progress lines up to 100%%: %s" % steps)
    percents = [int(re.match(r"packing payload: (\d+)%", l).group(1)) for l in steps]
    check(percents == sorted(percents) and len(set(percents)) == len(percents), "the lines climb: %s" % percents)
    check("\r" not in out, "no line is rewritten when the output is no console")
    check(any(l.startswith("payload: 3 entries") for l in lines) and lines[-1].startswith("wrote "),
          "the summary follows as before")


def main():
    work = tempfile.mkdtemp(prefix="qvr-new-product-")
    try:
        template_product(work)
        script_checks(work)
        skin_checks(work)
        progress_check(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


sys.exit(main())
