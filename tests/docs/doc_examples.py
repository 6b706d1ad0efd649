#!/usr/bin/env python3
"""The complete examples of the documentation, packed and installed.

    doc_examples.py <wine-run> <qvrpack.exe> <docs folder> <wine prefix>

A page marks each file of a complete example with a comment line
``<!-- example: <name>/<path> -->`` right before the fenced block that holds
it, and says how the example is packed and what its installation leaves in a
comment block:

    <!-- example-run: <name>
    qvrpack <options, paths relative to the example's folder>
    folder <the install folder, %ProgramFiles% allowed>
    expect <a file the installation leaves, relative to that folder>
    -->

Every other ```lua fragment of the pages (and of the README) is packed as an
install script: it must compile and call only functions the engine has.

Each example is written to a folder of its own (an example may use the files
of another through ../<name>/), packed with qvrpack (under
Wine; --output is added), installed silently with /InstallSlience true
/SuppressMsgBoxes, and checked: exit code 0 and every expected file present.
The install folder is removed before and after.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

wine_run, qvrpack, docs_dir, prefix = sys.argv[1:5]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402


FILE_MARK = re.compile(r"^<!-- example: ([\w.-]+)/(\S+) -->\s*$")
RUN_MARK = re.compile(r"^<!-- example-run: ([\w.-]+)\s*$")
FENCE = re.compile(r"^(```+)")


def parse(page_path):
    """{name: {"files": {path: text}, "run": [lines], "where": str}} of one page."""
    examples = {}
    lines = open(page_path, encoding="utf-8").read().split("\n")
    i = 0
    page = os.path.basename(page_path)
    while i < len(lines):
        m = FILE_MARK.match(lines[i])
        r = RUN_MARK.match(lines[i])
        if m:
            name, path = m.group(1), m.group(2)
            j = i + 1
            f = FENCE.match(lines[j]) if j < len(lines) else None
            if not f:
                check(False, "%s:%d: the example file %s/%s is not followed by a fenced block" % (page, i + 1, name, path))
                i += 1
                continue
            body = []
            j += 1
            while j < len(lines) and not lines[j].startswith(f.group(1)):
                body.append(lines[j])
                j += 1
            ex = examples.setdefault(name, {"files": {}, "run": None, "where": "%s:%d" % (page, i + 1)})
            check(path not in ex["files"], "%s:%d: %s/%s is given once" % (page, i + 1, name, path))
            ex["files"][path] = "\n".join(body) + "\n"
            i = j + 1
            continue
        if r:
            name = r.group(1)
            body = []
            j = i + 1
            while j < len(lines) and lines[j].strip() != "-->":
                body.append(lines[j])
                j += 1
            ex = examples.setdefault(name, {"files": {}, "run": None, "where": "%s:%d" % (page, i + 1)})
            ex["run"] = body
            i = j + 1
            continue
        i += 1
    return examples


def host_path(windows_path):
    """A path of the installer's (32-bit) view as a path in the Wine prefix."""
    wow64 = os.path.isdir(os.path.join(prefix, "drive_c", "windows", "syswow64"))
    text = windows_path.replace("%ProgramFiles%", "C:\\Program Files (x86)" if wow64 else "C:\\Program Files")
    check("%" not in text, "the example's path %s uses only %%ProgramFiles%%" % windows_path)
    drive, rest = text[0].lower(), text[2:].replace("\\", "/").lstrip("/")
    return os.path.join(prefix, "drive_" + drive, rest)


def run_example(name, ex, work):
    where = ex["where"]
    if ex["run"] is None:
        check(False, "%s: example %s has files but no example-run block" % (where, name))
        return
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)

    command, install_folder, expected = [], None, []
    for line in ex["run"]:
        line = line.strip()
        if not line:
            continue
        if line.startswith("folder "):
            install_folder = line[len("folder "):].strip()
        elif line.startswith("expect "):
            expected.append(line[len("expect "):].strip())
        else:
            command.append(line)
    args = shlex.split(" ".join(command))
    ok = check(args[:1] == ["qvrpack"], "%s: example %s is packed with qvrpack" % (where, name))
    ok = check(install_folder is not None and bool(expected),
               "%s: example %s names its folder and what it installs" % (where, name)) and ok
    if not ok:
        return
    target = host_path(install_folder)
    shutil.rmtree(target, ignore_errors=True)

    env = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH="1735689600")
    p = subprocess.run([wine_run, qvrpack] + args[1:] + ["--output", "Setup.exe"], cwd=folder, capture_output=True,
                       text=True, errors="replace", env=env)
    check(p.returncode == 0, "%s: example %s packs (exit %d)\n%s" % (where, name, p.returncode, p.stdout + p.stderr))
    if p.returncode != 0:
        return
    try:
        p = subprocess.run([wine_run, os.path.join(folder, "Setup.exe"), "/InstallSlience", "true", "/SuppressMsgBoxes"],
                           cwd=folder, capture_output=True, text=True, errors="replace", env=env, timeout=240)
        check(p.returncode == 0, "%s: example %s installs silently (exit %d)" % (where, name, p.returncode))
        for rel in expected:
            path = os.path.join(target, rel.replace("\\", "/"))
            check(os.path.isfile(path), "%s: example %s installed %s\\%s" % (where, name, install_folder, rel))
    finally:
        shutil.rmtree(target, ignore_errors=True)


RUNS_MARK = "<!-- example-fragment: runs -->"


def snippets(page_path):
    """(line, text, runs) of every ```lua block of a page that is no example
    file; `runs` when the line before it is RUNS_MARK."""
    lines = open(page_path, encoding="utf-8").read().split("\n")
    out = []
    for i, line in enumerate(lines):
        if line.strip() != "```lua" or (i > 0 and FILE_MARK.match(lines[i - 1])):
            continue
        body = []
        for j in range(i + 1, len(lines)):
            if lines[j].startswith("```"):
                break
            body.append(lines[j])
        out.append((i + 1, "\n".join(body) + "\n", i > 0 and lines[i - 1].strip() == RUNS_MARK))
    return out


def run_fragment(folder, page, line, text):
    """Runs a fragment marked to run: as the body of QVRSE_BeforeInit of an
    installer that installs nothing, silently. A script error ends it with 3."""
    target = host_path("%ProgramFiles%\\qvr-doc-fragment")
    shutil.rmtree(target, ignore_errors=True)
    with open(os.path.join(folder, "run.lua"), "w", encoding="utf-8") as f:
        f.write("function QVRSE_BeforeInit()\n" + text +
                "  global_install_path = Lua_ExpandEnv(\"%ProgramFiles%\\\\qvr-doc-fragment\")\nend\n")
    env = dict(os.environ, WINEDEBUG="-all")
    p = subprocess.run([wine_run, qvrpack, "--install", "run.lua", "--output", "Run.exe"], cwd=folder,
                       capture_output=True, text=True, errors="replace", env=env)
    if not check(p.returncode == 0, "%s:%d: the fragment packs to run\n%s" % (page, line, p.stderr.strip())):
        return
    try:
        p = subprocess.run([wine_run, os.path.join(folder, "Run.exe"), "/InstallSlience", "true", "/SuppressMsgBoxes"],
                           cwd=folder, capture_output=True, text=True, errors="replace", env=env, timeout=120)
        check(p.returncode == 0, "%s:%d: the fragment runs in an installer without a script error (exit %d)" %
              (page, line, p.returncode))
    finally:
        shutil.rmtree(target, ignore_errors=True)


def compile_snippets(pages, work):
    """Every Lua fragment of the pages compiles and calls only functions the
    engine has: packed as an install script (with a payload and an uninstall
    script, which some fragments name)."""
    folder = os.path.join(work, "snippets")
    os.makedirs(os.path.join(folder, "files"))
    with open(os.path.join(folder, "files", "a.txt"), "w") as f:
        f.write("a")
    with open(os.path.join(folder, "uninstall.lua"), "w") as f:
        f.write("\n")
    count = runs = 0
    for page in pages:
        for line, text, runs_too in snippets(page):
            count += 1
            if runs_too:
                runs += 1
                run_fragment(folder, os.path.basename(page), line, text)
            with open(os.path.join(folder, "snippet.lua"), "w", encoding="utf-8") as f:
                f.write(text)
            p = subprocess.run([wine_run, qvrpack, "--install", "snippet.lua", "--uninstall", "uninstall.lua",
                                "--payload", "files", "--output", "Setup.exe"], cwd=folder, capture_output=True,
                               text=True, errors="replace", env=dict(os.environ, WINEDEBUG="-all"))
            check(p.returncode == 0, "%s:%d: the Lua fragment compiles and calls known functions (exit %d)\n%s" %
                  (os.path.basename(page), line, p.returncode, p.stderr.strip()))
    check(count >= 10 and runs >= 3, "the pages have Lua fragments (%d), some marked to run (%d)" % (count, runs))


def main():
    pages = sorted(glob.glob(os.path.join(docs_dir, "*.md")))
    examples = {}
    for page in pages:
        for name, ex in parse(page).items():
            check(name not in examples, "example %s is defined on one page" % name)
            examples[name] = ex
    check(len(examples) > 0, "the documentation has complete examples (%d)" % len(examples))
    work = tempfile.mkdtemp(prefix="qvr-doc-examples-")
    try:
        # Every example's files first: an example may use another's (../name/...).
        for name, ex in examples.items():
            for path, text in ex["files"].items():
                dest = os.path.join(work, name, path)
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                with open(dest, "w", encoding="utf-8") as f:
                    f.write(text)
        for name in sorted(examples):
            run_example(name, examples[name], work)
        readme = os.path.join(os.path.dirname(os.path.abspath(docs_dir)), "README.md")
        compile_snippets(pages + ([readme] if os.path.isfile(readme) else []), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


sys.exit(main())
