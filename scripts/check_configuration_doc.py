#!/usr/bin/env python3
"""Fails when docs/configuration.md and the code disagree on the environment.

The program reads every QUORREL_ and VORN_ variable by a name written as a
string literal in its sources ("QUORREL_API_BASE_URL" handed to
platform::facts::env_or, std::getenv, vorn_base::env::var or a module's own
small reader); no name is put together from pieces. So the names the code
reads are the QUORREL_/VORN_ string literals of the product's sources (tests,
benchmarks and fuzz harnesses left out, comments skipped), and the names the
document lists are those in backticks at the start of its table rows.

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
DOC = "docs/configuration.md"
DOC_ROW = re.compile(r"^\|\s*`((?:QUORREL|VORN)_[A-Z0-9_]+)`")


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


def names_in_doc(root):
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        return {m.group(1) for line in f if (m := DOC_ROW.match(line))}


def check(root):
    code, doc = names_in_code(root), names_in_doc(root)
    problems = [f"{where}: {name} is read by the code but missing from {DOC}"
                for name, where in sorted(code.items()) if name not in doc]
    problems += [f"{DOC}: {name} is listed but no code reads it" for name in sorted(doc - code.keys())]
    return problems


def self_test():
    files = {
        "src/a.cpp": 'auto x = env_or("QUORREL_A", "https://x//y");  // "QUORREL_IN_COMMENT"\n'
                     '/* "VORN_IN_BLOCK" */ const char* b = std::getenv("VORN_B");\n',
        "src/a_test.cpp": 'setenv("QUORREL_ONLY_TESTS", "1", 1);\n',
        "vorn-io/src/c.h": 'constexpr std::string_view kC = "VORN_C";\n',
        "tests/t.cpp": '"QUORREL_IN_TESTS"\n',
        DOC: "| name | meaning |\n|---|---|\n| `QUORREL_A` | a |\n| `VORN_B` | b |\n| `VORN_GONE` | gone |\n"
             "Text naming `QUORREL_PROSE` is not a row.\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = check(root)
    want = [
        f"vorn-io/src/c.h:1: VORN_C is read by the code but missing from {DOC}",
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
