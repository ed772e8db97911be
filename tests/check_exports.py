#!/usr/bin/env python3
"""Checks that a shared library exports exactly the names of its version script.

usage: check_exports.py LIBRARY VERSION_SCRIPT
"""
import re
import subprocess
import sys


def script_globals(path):
    text = re.sub(r"/\*.*?\*/", "", open(path, encoding="utf-8").read(), flags=re.S)
    match = re.search(r"global:(.*?)(local:|})", text, flags=re.S)
    if not match:
        return set()
    return {name.strip() for name in match.group(1).split(";") if name.strip()}


def library_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    lib, script = sys.argv[1], sys.argv[2]
    expected, actual = script_globals(script), library_exports(lib)
    ok = True
    for name in sorted(actual - expected):
        print(f"exported but not listed: {name}")
        ok = False
    for name in sorted(expected - actual):
        print(f"listed but not exported: {name}")
        ok = False
    print(f"{len(actual)} exports checked")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
