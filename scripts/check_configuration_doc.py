#!/usr/bin/env python3
"""Fails when docs/configuration.md and the code disagree on the environment.

The program reads every QUORREL_ and VORN_ variable by a name written as a
string literal in its sources ("QUORREL_API_BASE_URL" handed to
platform::facts::env_or, std::getenv, vorn_base::env::var or a module's own
small reader); no name is put together from pieces. So the names the code
reads are the QUORREL_/VORN_ string literals of the product's sources (tests,
benchmarks and fuzz harnesses left out, comments skipped), and the names the
document lists are those in backticks at the start of its table rows.

The other names it reads from the environment it shares with other programs
(HOME, SSL_CERT_FILE, APP_NAME, ...) are found by how they are read: a
literal of a variable's shape handed to a reader (getenv, env_or, env,
process_var, var, read, xdg_or, user_dir) on the same line, listed in the braces of
a `for` loop whose next lines call one, or held by a constant (`kName = "X"`,
`kNames[] = {"X", "Y"}`) that the same file hands to a reader or loops over.

Usage: check_configuration_doc.py [ROOT]    (ROOT defaults to the repository root)
       check_configuration_doc.py --self-test
"""

import os
import re
import sys
import tempfile

SOURCE_TOPS = ("src", "platform", "plugins", "vorn", "vorn-base", "vorn-error-set", "vorn-io", "vorn-storage",
               "vorn-revision", "vorn-proto", "vorn-credential", "vorn-transport")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".ipp", ".inc")
TEST_FILE = re.compile(r"(_test\.(cpp|h)|^test_\w+\.h|_test_support\.h)$")
# String literals and comments, so that a name inside a comment is skipped and
# a "//" inside a string is not taken for one.
TOKEN = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/|\'(?:\\.|[^\'\\\n])*\'', re.S)
NAME = re.compile(r"^(?:QUORREL|VORN)_[A-Z0-9_]+$")
# A variable of the shared environment: upper case, or a proxy's lower-case name.
OTHER_NAME = re.compile(r"^(?:[A-Z][A-Z0-9_]*|[a-z]+_proxy)$")
READER = re.compile(r"\b(?:getenv|secure_getenv|env_or|env|process_var|var|read|xdg_or|user_dir)\s*\(")
FOR_OVER_BRACES = re.compile(r"\bfor\s*\(.*:\s*\{")
CONSTANT = re.compile(r"\b(k[A-Z]\w*)\s*(?:\[\s*\])?\s*=\s*\{?\s*\"")
DOC = "docs/configuration.md"
DOC_ROW = re.compile(r"^\|\s*`([A-Za-z][A-Za-z0-9_]*)`")


def names_in_code(root):
    """{name: first "file:line"} of every variable name the product's sources spell."""
    found = {}
    for top in SOURCE_TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES) or TEST_FILE.search(filename):
                    continue
                full = os.path.join(dirpath, filename)
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in TOKEN.finditer(text):
                    token = m.group(0)
                    if not token.startswith('"'):
                        continue
                    if NAME.match(token[1:-1]):
                        where = f"{os.path.relpath(full, root)}:{text.count(chr(10), 0, m.start()) + 1}"
                        found.setdefault(token[1:-1], where)
    return found


def literals_by_line(text):
    """{line number: [string literal values]}, comments skipped."""
    out = {}
    for m in TOKEN.finditer(text):
        token = m.group(0)
        if token.startswith('"'):
            out.setdefault(text.count("\n", 0, m.start()) + 1, []).append(token[1:-1])
    return out


def other_names_in_text(text):
    """The shared-environment names one source file reads, with their line numbers."""
    lines = text.split("\n")
    literals = literals_by_line(text)
    found = {}

    def note(name, number):
        if OTHER_NAME.match(name) and not NAME.match(name):
            found.setdefault(name, number)

    for number, values in literals.items():
        line = lines[number - 1]
        if READER.search(line) or (FOR_OVER_BRACES.search(line) and
                                   any(READER.search(l) for l in lines[number:number + 3])):
            for value in values:
                note(value, number)
        m = CONSTANT.search(line)
        if m:
            use = re.compile(r"\b" + re.escape(m.group(1)) + r"\b")
            handed = any(use.search(l) and (READER.search(l) or re.search(r"\bfor\s*\(|span\b", l))
                         for i, l in enumerate(lines) if i != number - 1)
            if handed:
                # The constant's literals, up to the end of its declaration.
                end = number
                while end < len(lines) and ";" not in lines[end - 1]:
                    end += 1
                for at in range(number, end + 1):
                    for value in literals.get(at, []):
                        note(value, at)
    return found


def other_names_in_code(root):
    """{name: first "file:line"} of every shared-environment name the product's sources read."""
    found = {}
    for top in SOURCE_TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES) or TEST_FILE.search(filename):
                    continue
                full = os.path.join(dirpath, filename)
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for name, number in other_names_in_text(text).items():
                    found.setdefault(name, f"{os.path.relpath(full, root)}:{number}")
    return found


def names_in_doc(root):
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        return {m.group(1) for line in f if (m := DOC_ROW.match(line))}


def check(root):
    code, doc = names_in_code(root), names_in_doc(root)
    code.update({k: v for k, v in other_names_in_code(root).items() if k not in code})
    problems = [f"{where}: {name} is read by the code but missing from {DOC}"
                for name, where in sorted(code.items()) if name not in doc]
    problems += [f"{DOC}: {name} is listed but no code reads it" for name in sorted(doc - code.keys())]
    return problems


def self_test():
    files = {
        "src/a.cpp": 'auto x = env_or("QUORREL_A", "https://x//y");  // "QUORREL_IN_COMMENT"\n'
                     '/* "VORN_IN_BLOCK" */ const char* b = std::getenv("VORN_B");\n',
        "src/a_test.cpp": 'setenv("QUORREL_ONLY_TESTS", "1", 1);\n',
        "src/other.cpp": 'auto h = std::getenv("HOME");  // "IN_COMMENT"\n'
                         'std::string f = env_or("SSL_CERT_FILE", "");\n'
                         'for (const char* n : {"LC_ALL", "LANG"}) {\n  if (std::getenv(n)) {}\n}\n'
                         'constexpr const char* kUserConfig = "BLENDER_USER_CONFIG";\n'
                         'const char* u = std::getenv(kUserConfig);\n'
                         'static constexpr const char* kProxies[] = {"https_proxy",\n'
                         '                                            "ALL_PROXY"};\n'
                         'for (const char* p : kProxies) use(p);\n'
                         'constexpr auto kMethod = "POST";\n'
                         'send(request("GET", url));\n'
                         'out.emplace_back("CHILD_ONLY", "1");\n'
                         'for (std::string_view n : {"NO_PROXY"}) {\n  auto v = read(n);\n}\n',
        "vorn-io/src/c.h": 'constexpr std::string_view kC = "VORN_C";\n',
        "tests/t.cpp": '"QUORREL_IN_TESTS"\n',
        DOC: "| name | meaning |\n|---|---|\n| `QUORREL_A` | a |\n| `VORN_B` | b |\n| `VORN_GONE` | gone |\n"
             "| `HOME` | h |\n| `SSL_CERT_FILE` | s |\n| `LC_ALL` | l |\n| `BLENDER_USER_CONFIG` | b |\n"
             "| `https_proxy` | p |\n| `ALL_PROXY` | p |\n| `OLD_NAME` | gone |\n"
             "Text naming `QUORREL_PROSE` is not a row.\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = check(root)
    want = [
        f"src/other.cpp:3: LANG is read by the code but missing from {DOC}",
        f"src/other.cpp:14: NO_PROXY is read by the code but missing from {DOC}",
        f"vorn-io/src/c.h:1: VORN_C is read by the code but missing from {DOC}",
        f"{DOC}: OLD_NAME is listed but no code reads it",
        f"{DOC}: VORN_GONE is listed but no code reads it",
    ]
    if got != want:
        print("configuration check self-test failed; got:", *got, sep="\n  ")
        return 1
    print("configuration check self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
