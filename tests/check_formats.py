#!/usr/bin/env python3
"""Checks on the printf-style calls of the runtime libraries' formatter.

  check_formats.py attributes CXX SOURCE_DIR
      Every printf-style front end of the formatter (and of the log) is
      checked by the compiler: a call whose arguments do not match its format
      does not compile, and the same call with matching arguments does.

  check_formats.py sizes SOURCE_DIR
      No call of the formatter's front ends in the project passes a value
      with a conversion the formatter reads with another size. Its `l` is 32
      bits (the compiler takes `%ld` for a 64-bit long and lets it pass), so a
      long, size_t or pointer-sized value needs `ll`, `z`, `j`, `t` or `I64`,
      and the C library's PRI macros ("ld" here) do not fit it.
"""
import os
import re
import subprocess
import sys
import tempfile

# (header, declarations the call needs, a call that does not match, the
# same call made right)
CASES = [
    ("lib/string/str.h", "char b[8]; size_t n = 1;",
     'Str_Snprintf(b, sizeof b, "%d", n);', 'Str_Snprintf(b, sizeof b, "%zu", n);'),
    ("lib/string/str.h", "char b[8]; long n = 1;",
     'Str_Sprintf(b, sizeof b, "%d", n);', 'Str_Sprintf(b, sizeof b, "%lld", (long long)n);'),
    ("lib/string/str.h", "int n = 1;",
     'free(Str_Asprintf(nullptr, "%s", n));', 'free(Str_Asprintf(nullptr, "%d", n));'),
    ("lib/string/str.h", "void* p = nullptr;",
     'free(Str_SafeAsprintf(nullptr, "%u", p));', 'free(Str_SafeAsprintf(nullptr, "%p", p));'),
    ("lib/misc/panic.h", "size_t n = 1;",
     'if (n == 0) Panic("%d\\n", n);', 'if (n == 0) Panic("%zu\\n", n);'),
    ("lib/misc/msg_catalog.h", "long long n = 1;",
     'Msg_Append("@&!*@*@(msg.check)%d\\n", n);', 'Msg_Append("@&!*@*@(msg.check)%lld\\n", n);'),
    ("lib/misc/msg_list.h", "MsgList* l = nullptr; size_t n = 1;",
     'MsgList_Append(&l, "@&!*@*@(msg.check)%u\\n", n);',
     'MsgList_Append(&l, "@&!*@*@(msg.check)%zu\\n", n);'),
    ("lib/unicode/unicode.h", "const char* s = \"x\";",
     'free(Unicode_Format("%d", s));', 'free(Unicode_Format("%s", s));'),
    ("lib/misc/log_hooks.h", "size_t n = 1;",
     'TOVA_Log("%d\\n", n);', 'TOVA_Log("%zu\\n", n);'),
    ("foundation/log.h", "size_t n = 1;",
     'kyx::WriteLog("f", 4, "%d\\n", n);', 'kyx::WriteLog("f", 4, "%zu\\n", n);'),
]


def compiles(cxx, source_dir, header, decls, call):
    text = f'#include <cstdlib>\n#include <cstddef>\n#include "{header}"\nvoid Check() {{ {decls} {call} }}\n'
    with tempfile.NamedTemporaryFile("w", suffix=".cc", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        r = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                            "-I", source_dir, "-I", os.path.join(source_dir, "include"), path],
                           capture_output=True, text=True)
        return r.returncode == 0, r.stderr
    finally:
        os.unlink(path)


def check_attributes(cxx, source_dir):
    failures = 0
    for header, decls, wrong, right in CASES:
        ok, err = compiles(cxx, source_dir, header, decls, right)
        if not ok:
            print(f"FAIL: a matching call does not compile: {right}\n{err}")
            failures += 1
        ok, err = compiles(cxx, source_dir, header, decls, wrong)
        if ok:
            print(f"FAIL: not checked by the compiler: {wrong}")
            failures += 1
        elif "format" not in err:
            print(f"FAIL: refused for another reason: {wrong}\n{err}")
            failures += 1
    return failures


# The front ends of the formatter, which reads `l` as 32 bits.
FRONT_ENDS = re.compile(
    r"\b(Str_Snprintf|Str_Sprintf|Str_Asprintf|Str_SafeAsprintf|Panic|Msg_Append|MsgList_Append|"
    r"MsgList_Create|Unicode_Format|MXUserLockPanic|Config_GetBool|Config_GetString|"
    r"Config_NotSet)\s*\(")
SINGLE_L = re.compile(r"%(?:\d+\$)?[-+ #0']*(?:\*|\d+)?(?:\.(?:\*|\d+))?l[diouxX]")
PRI = re.compile(r"\bPRI[diouxX]\w*")
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def call_text(source, start):
    depth = 1
    i = start
    while i < len(source) and depth > 0:
        c = source[i]
        if c == '"':
            i += 1
            while i < len(source) and source[i] != '"':
                i += 2 if source[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        i += 1
    return source[start:i]


def check_sizes(source_dir):
    failures = 0
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
        for name in files:
            if not name.endswith((".cc", ".c", ".h")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                source = f.read()
            for m in FRONT_ENDS.finditer(source):
                call = call_text(source, m.end())
                literals = "".join(LITERAL.findall(call))
                bad = SINGLE_L.findall(literals) + PRI.findall(call)
                if bad:
                    line = source.count("\n", 0, m.start()) + 1
                    rel = os.path.relpath(path, source_dir)
                    print(f"FAIL: {rel}:{line}: {m.group(1)} with {', '.join(bad)}")
                    failures += 1
    return failures


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "attributes":
        failures = check_attributes(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "sizes":
        failures = check_sizes(sys.argv[2])
    else:
        print(__doc__)
        return 2
    print("OK" if failures == 0 else f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
