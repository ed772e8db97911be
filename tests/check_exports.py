#!/usr/bin/env python3
"""Checks that a shared library exports exactly the expected names, and that
its version script lists exactly those.

usage: check_exports.py LIBRARY VERSION_SCRIPT NAME...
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


def compare(what, have, want):
    ok = True
    for name in sorted(have - want):
        print(f"{what}: unexpected {name}")
        ok = False
    for name in sorted(want - have):
        print(f"{what}: missing {name}")
        ok = False
    return ok


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    lib, script, expected = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    ok = compare("library exports", library_exports(lib), expected)
    ok = compare("version script", script_globals(script), expected) and ok
    print(f"{len(expected)} exports checked")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
