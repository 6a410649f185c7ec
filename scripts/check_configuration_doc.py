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

The secrets, which no child of the program may inherit, are listed twice: in
the document's "Secrets" table and in kProgramSecrets of the child-environment
module. The two must hold the same names, and a name the code reads that looks
like a secret (it ends in KEY, TOKEN, SECRET, PASSWORD, DSN or CREDENTIALS)
must be in that table or in the public-keys table, so that a new secret cannot
be read without being kept from the children.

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
SECRETS_HEADING = "## Secrets"
PUBLIC_HEADING = "## Public keys the build does not carry"
SECRET_LIST = "platform/facts/child_environment.h"
SECRET_LIST_BODY = re.compile(r"kProgramSecrets\[\]\s*=\s*\{(.*?)\};", re.S)
SECRET_LOOKING = re.compile(r"(KEY|TOKEN|SECRET|PASSWORD|DSN|CREDENTIALS?)$")


def product_sources(root):
    """(path, text) of every product source file, test files and test data left out, in a stable order."""
    for top in SOURCE_TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES) or TEST_FILE.search(filename):
                    continue
                full = os.path.join(dirpath, filename)
                with open(full, encoding="utf-8", errors="replace") as f:
                    yield full, f.read()


def names_in_code(root):
    """{name: first "file:line"} of every variable name the product's sources spell."""
    found = {}
    for full, text in product_sources(root):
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
    for full, text in product_sources(root):
        for name, number in other_names_in_text(text).items():
            found.setdefault(name, f"{os.path.relpath(full, root)}:{number}")
    return found


def names_in_doc(root):
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        return {m.group(1) for line in f if (m := DOC_ROW.match(line))}


def names_in_section(root, heading):
    """The names of the table rows under one "## " heading of the document."""
    names, inside = set(), False
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.rstrip("\n") == heading
            elif inside and (m := DOC_ROW.match(line)):
                names.add(m.group(1))
    return names


def secrets_in_code(root):
    """The names kProgramSecrets holds, or None when the list is not found."""
    try:
        with open(os.path.join(root, SECRET_LIST), encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    body = SECRET_LIST_BODY.search(text)
    if not body:
        return None
    return {t[1:-1] for t in (m.group(0) for m in TOKEN.finditer(body.group(1))) if t.startswith('"')}


def check(root):
    code, doc = names_in_code(root), names_in_doc(root)
    code.update({k: v for k, v in other_names_in_code(root).items() if k not in code})
    problems = [f"{where}: {name} is read by the code but missing from {DOC}"
                for name, where in sorted(code.items()) if name not in doc]
    problems += [f"{DOC}: {name} is listed but no code reads it" for name in sorted(doc - code.keys())]
    secret_rows, public_rows = names_in_section(root, SECRETS_HEADING), names_in_section(root, PUBLIC_HEADING)
    kept = secrets_in_code(root)
    if kept is None:
        problems.append(f"{SECRET_LIST}: kProgramSecrets not found")
        kept = set()
    problems += [f"{DOC}: {name} is in the Secrets table but not in kProgramSecrets of {SECRET_LIST}"
                 for name in sorted(secret_rows - kept)]
    problems += [f"{SECRET_LIST}: {name} is in kProgramSecrets but not in the Secrets table of {DOC}"
                 for name in sorted(kept - secret_rows)]
    problems += [f"{where}: {name} looks like a secret: add it to kProgramSecrets and the Secrets table, "
                 f"or to the public keys table of {DOC}"
                 for name, where in sorted(code.items())
                 if SECRET_LOOKING.search(name) and name not in secret_rows and name not in public_rows]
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
        "src/keys.cpp": 'env_or("QUORREL_KEPT_TOKEN", ""); env_or("QUORREL_NEW_SIGNING_KEY", "");\n'
                        'env_or("QUORREL_SHIPPED_PUBKEY", ""); env_or("QUORREL_ONLY_LISTED_DSN", "");\n'
                        'env_or("QUORREL_TOKEN_CACHE_DIR", "");\n',
        SECRET_LIST: 'inline constexpr std::string_view kProgramSecrets[] = {\n'
                     '    "QUORREL_KEPT_TOKEN",  // "QUORREL_IN_COMMENT_TOKEN"\n    "QUORREL_ONLY_IN_LIST",\n};\n',
        DOC: "| name | meaning |\n|---|---|\n| `QUORREL_A` | a |\n| `VORN_B` | b |\n| `VORN_GONE` | gone |\n"
             "| `HOME` | h |\n| `SSL_CERT_FILE` | s |\n| `LC_ALL` | l |\n| `BLENDER_USER_CONFIG` | b |\n"
             "| `https_proxy` | p |\n| `ALL_PROXY` | p |\n| `OLD_NAME` | gone |\n"
             "Text naming `QUORREL_PROSE` is not a row.\n"
             "| `QUORREL_NEW_SIGNING_KEY` | a secret listed in the wrong table |\n"
             "| `QUORREL_TOKEN_CACHE_DIR` | a folder |\n"
             "## Secrets\n| `QUORREL_KEPT_TOKEN` | kept |\n| `QUORREL_ONLY_LISTED_DSN` | not in the list |\n"
             "## Public keys the build does not carry\n| `QUORREL_SHIPPED_PUBKEY` | public |\n",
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
        f"{SECRET_LIST}:3: QUORREL_ONLY_IN_LIST is read by the code but missing from {DOC}",
        f"vorn-io/src/c.h:1: VORN_C is read by the code but missing from {DOC}",
        f"{DOC}: OLD_NAME is listed but no code reads it",
        f"{DOC}: VORN_GONE is listed but no code reads it",
        f"{DOC}: QUORREL_ONLY_LISTED_DSN is in the Secrets table but not in kProgramSecrets of {SECRET_LIST}",
        f"{SECRET_LIST}: QUORREL_ONLY_IN_LIST is in kProgramSecrets but not in the Secrets table of {DOC}",
        f"src/keys.cpp:1: QUORREL_NEW_SIGNING_KEY looks like a secret: add it to kProgramSecrets and the Secrets "
        f"table, or to the public keys table of {DOC}",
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
