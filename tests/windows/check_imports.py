"""Checks that Windows programs are built for the machine named and load no DLL but the system's:
the SDK hosts run on a site's Windows beside the service, with nothing of ours to install.

Usage: check_imports.py OBJDUMP x64|x86 PROGRAM..."""
import re
import subprocess
import sys

FORMATS = {"x64": "pei-x86-64", "x86": "pei-i386"}
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "kernel32.dll", "msvcrt.dll", "oleaut32.dll",
               "user32.dll", "ws2_32.dll", "mswsock.dll"}

objdump, machine, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
failed = False
for program in programs:
    text = subprocess.run([objdump, "-p", program], capture_output=True, text=True,
                          check=True).stdout
    found = re.search(r"file format (\S+)", text)[1]
    dlls = sorted(re.findall(r"DLL Name: (\S+)", text), key=str.lower)
    others = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
    print(f"{program}: {found}, imports {', '.join(dlls)}")
    if found != FORMATS[machine]:
        print(f"  built for {found}, expected {FORMATS[machine]}")
        failed = True
    if others:
        print(f"  imports DLLs that are not the system's: {', '.join(others)}")
        failed = True
sys.exit(1 if failed else 0)
