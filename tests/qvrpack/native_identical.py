#!/usr/bin/env python3
"""The Linux packer writes the installer the Windows one writes, byte for byte.

    native_identical.py <wine-run> <qvrpack.exe> <qvrpack (Linux)> <source dir> <sample payload folder>
                        <sample icon> <skin zip>

Each case packs the same inputs with qvrpack.exe under Wine and with the
Linux qvrpack (SOURCE_DATE_EPOCH fixed as the build sets it) and compares the
two installers:
- the sample product (its three scripts, payload folder, icon, skin package
  and version information);
- the product qvrpack --new writes (both packers write the same files), with
  its skin and payload folders;
- a payload folder with what a Linux folder can hold and Windows must see the
  same way: nested and empty folders, an empty file, read-only files and
  folders, a name starting with a dot, Chinese and beyond-BMP names, upper-case
  program extensions, times after SOURCE_DATE_EPOCH and with nanoseconds,
  names that sort differently in UTF-16 and UTF-32; scripts with every kind of
  constant, nested functions and upvalues, long strings, and a script whose
  file name is Chinese (the chunk name is in the locale's code page, 936);
  small solid blocks and dictionary, --as-invoker, version fields beyond the
  BMP, the default icon;
- the same product signed with a PEM certificate and key (osslsigncode with
  the signing time fixed);
- and a file name that is not UTF-8, which the Linux packer refuses.
The Linux packer runs where the Windows one would need Wine: it must not be a
Windows program.
"""
import os
import shutil
import subprocess
import sys
import tempfile

wine_run, pack_exe, pack_native, source_dir, sample_payload, sample_icon, skin_zip = sys.argv[1:8]
EPOCH = "1735689600"
ENV = dict(os.environ, WINEDEBUG="-all", SOURCE_DATE_EPOCH=EPOCH, LC_ALL="zh_CN.UTF-8")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, outcome  # noqa: E402


def windows_args(args):
    """Absolute Linux paths become Z: paths for the Windows packer."""
    return ["Z:" + a if a.startswith("/") else a for a in args]


def pack_both(name, cwd, args, work):
    """Packs with both packers into <work>/<name>-{windows,linux}/Setup.exe; returns the two files' bytes."""
    outs = {}
    for which in ("windows", "linux"):
        out_dir = os.path.join(work, "%s-%s" % (name, which))
        os.makedirs(out_dir)
        out = os.path.join(out_dir, "Setup.exe")
        if which == "windows":
            cmd = [wine_run, pack_exe] + windows_args(args + ["--output", out])
        else:
            cmd = [pack_native] + args + ["--output", out]
        p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, errors="replace", env=ENV, timeout=600)
        if not check(p.returncode == 0 and os.path.isfile(out),
                     "%s: the %s packer packs (exit %d) %s" % (name, which, p.returncode, p.stderr.strip())):
            return None
        outs[which] = open(out, "rb").read()
    return outs


def compare(name, outs):
    if outs is None:
        return
    a, b = outs["windows"], outs["linux"]
    first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), None)
    if first is None and len(a) != len(b):
        first = min(len(a), len(b))
    check(first is None, "%s: the installers are identical (%d and %d bytes%s)" %
          (name, len(a), len(b), "" if first is None else ", first difference at offset 0x%x" % first))


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)
    if mode is not None:
        os.chmod(path, mode)


# Every kind of constant a chunk holds, nested functions with upvalues and
# locals, a string longer than 255 bytes and one with a zero byte.
SCRIPT = r'''-- constants of every kind
local flags = {nothing = nil, yes = true, no = false, pi = 3.25, big = 2^53, neg = -0.5, name = "翻译"}
local long = "%s"
local zero = "a\0b"
local function outer(a, ...)
  local count = select("#", ...)
  return function(b)
    local inner = function() return a + b + count end
    return inner() .. long:sub(1, 3) .. zero
  end
end
function QVRSE_BeforeInit()
  global_install_path = Lua_ExpandEnv("%%ProgramFiles%%\\Contoso Odd")
  local f = outer(1, 2, 3)
  Lua_Logout(f(4) .. tostring(flags.pi))
end
function QVRSE_OnInstall()
  Lua_CreateDirectory(global_install_path)
  Lua_UnCompress7z("App.7z", global_install_path, false)
end
''' % ("x" * 300)


def odd_product(work):
    """A product whose payload and scripts hold what differs between Linux and Windows."""
    root = os.path.join(work, "odd")
    files = os.path.join(root, "files")
    late = int(EPOCH) + 86400 * 30
    entries = {
        "readme.txt": "readme\n",
        "empty.txt": "",
        ".hidden": "dot file\n",
        "bin/Tool.EXE": "MZ" + "\x00\xe8\x10\x00\x00\x00" * 200,
        "bin/helper.Dll": "MZ" + "\xe8\x00\x01\x02\x03" * 300,
        "bin/lower.exe": "MZ" + "\xe9\x00\x00\x00\x00" * 100,
        "docs/说明.txt": "中文说明\n",
        "docs/\U0001F600smile.txt": "beyond the BMP\n",
        "docs/\uFF21wide.txt": "sorts after the beyond-BMP name in UTF-16 only\n",
        "docs/B.txt": "upper\n",
        "docs/a.txt": "lower\n",
        "data/late.bin": bytes(range(256)) * 40,
        "data/readonly.txt": "read-only\n",
        "locked/inside.txt": "in a read-only folder\n",
    }
    for rel, data in entries.items():
        write(os.path.join(files, rel), data)
    os.makedirs(os.path.join(files, "empty", "deeper"))
    os.utime(os.path.join(files, "data", "late.bin"), ns=(late * 10**9, late * 10**9))
    os.utime(os.path.join(files, "readme.txt"), ns=(1600000000123456789, 1600000000123456789))
    os.chmod(os.path.join(files, "data", "readonly.txt"), 0o444)
    os.chmod(os.path.join(files, "locked"), 0o555)
    write(os.path.join(root, "安装.lua"), SCRIPT)
    write(os.path.join(root, "config.lua"), 'global_product_name = "Contoso Odd"\nglobal_flag = true\n')
    return root


def main():
    work = tempfile.mkdtemp(prefix="qvrpack-native-")
    try:
        # Not a Windows program: it runs here without Wine.
        with open(pack_native, "rb") as f:
            check(f.read(4) == b"\x7fELF", "the Linux packer is a Linux program")

        scripts = os.path.join(source_dir, "scripts")
        sample = ["--config", os.path.join(scripts, "global_var.lua"),
                  "--install", os.path.join(scripts, "instscript.lua"),
                  "--uninstall", os.path.join(scripts, "uninstscript.lua"),
                  "--payload", sample_payload, "--icon", sample_icon, "--skin", skin_zip,
                  "--product-name", "Contoso 翻译 标准版", "--company", "Contoso Ltd.", "--version", "1.0.3.0",
                  "--description", "Contoso 翻译 标准版 安装程序",
                  "--copyright", "Copyright © 2024 Contoso Ltd. All rights reserved."]
        compare("sample product", pack_both("sample", work, sample, work))

        # The template: both packers write the same product, which packs the same.
        trees = {}
        for which, cmd in (("windows", [wine_run, pack_exe, "--new", "Z:" + os.path.join(work, "new-windows",
                                                                                          "Contoso Sample")]),
                           ("linux", [pack_native, "--new", os.path.join(work, "new-linux", "Contoso Sample")])):
            p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", env=ENV, timeout=300)
            check(p.returncode == 0, "--new with the %s packer (exit %d) %s" % (which, p.returncode, p.stderr.strip()))
            folder = os.path.join(work, "new-" + which, "Contoso Sample")
            trees[which] = {os.path.relpath(os.path.join(d, f), folder): open(os.path.join(d, f), "rb").read()
                            for d, _, fs in os.walk(folder) for f in fs}
        check(trees["windows"] == trees["linux"] and len(trees["linux"]) >= 6,
              "--new writes the same %d files with both packers" % len(trees["linux"]))
        folder = os.path.join(work, "new-linux", "Contoso Sample")
        template = ["--config", "config.lua", "--install", "install.lua", "--uninstall", "uninstall.lua",
                    "--payload", "files", "--skin", "skin", "--product-name", "Contoso Sample", "--version", "1.0.0.0"]
        compare("--new product", pack_both("template", folder, template, work))

        odd = odd_product(work)
        args = ["--config", "config.lua", "--install", "安装.lua", "--payload", "files", "--solid-block-mib", "1",
                "--dictionary-mib", "1", "--as-invoker", "--product-name", "Contoso \U0001F600 Odd",
                "--company", "Contoso Ltd.", "--version", "2.3.4.5", "--description", "odd \u00e9\u00e8"]
        compare("odd payload and scripts", pack_both("odd", odd, args, work))

        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=Contoso Ltd. Test Signing", "-addext",
                        "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
        compare("signed", pack_both("signed", folder, template + ["--sign", cert, "--sign-key", key], work))

        # A Linux name that is no UTF-8 has no Windows name: refused, nothing written.
        bad = os.path.join(work, "bad")
        os.makedirs(os.path.join(bad, "files"))
        open(os.path.join(bad.encode(), b"files", b"caf\xe9.txt"), "wb").write(b"latin-1 name")
        write(os.path.join(bad, "install.lua"), "function QVRSE_BeforeInit() end\n")
        p = subprocess.run([pack_native, "--install", "install.lua", "--payload", "files", "--output", "Setup.exe"],
                           cwd=bad, capture_output=True, text=True, errors="replace", env=ENV, timeout=120)
        check(p.returncode == 3 and "is not UTF-8" in p.stderr and not os.path.exists(os.path.join(bad, "Setup.exe")),
              "a file name that is not UTF-8 is refused (exit %d: %s)" % (p.returncode, p.stderr.strip()))
    finally:
        for d, dirs, _ in os.walk(work):
            for name in dirs:
                os.chmod(os.path.join(d, name), 0o755)
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


sys.exit(main())
