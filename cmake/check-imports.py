#!/usr/bin/env python3
"""Checks that shipped programs and DLLs import only DLLs that Windows loads
from its known-DLL list (always from the system folder, whatever folder the
program was started from). Any other DLL must be bound late, by its full
system path (nqpublic/nqbase/lazyimport): imported statically, the loader
would look for it beside the program first, where a download folder may hold
anything.

usage: check-imports.py <objdump> <file or folder>...   (exit 1 on a finding)
A folder stands for every .exe and .dll in it. The objdump must read both
32- and 64-bit PE files (the x86-64 one does).
"""
import os
import subprocess
import sys

# Windows 7's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs) that later versions keep, plus ntdll, which the loader
# maps into every process before anything else.
KNOWN = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ntdll.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    return [line.split("DLL Name:", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def main():
    objdump, files = sys.argv[1], []
    for arg in sys.argv[2:]:
        if os.path.isdir(arg):
            files += sorted(os.path.join(arg, n) for n in os.listdir(arg) if n.lower().endswith((".exe", ".dll")))
        else:
            files.append(arg)
    if not files:
        print("check-imports: no files given")
        return 2
    bad = 0
    for path in files:
        names = imports(objdump, path)
        if not names:
            print(f"{path}: no import table read")
            bad += 1
            continue
        outside = [n for n in names if n.lower() not in KNOWN]
        if outside:
            print(f"{path}: imports DLLs outside the known-DLL list: {', '.join(outside)}")
            bad += 1
        else:
            print(f"{path}: {', '.join(names)}")
    print(f"{len(files) - bad} passed, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
