#!/usr/bin/env python3
"""Fails when the README and docs/ stop fitting a newcomer's screen and time.

The documents are README.md and every .md file under docs/. It fails on:

  - a README of more than 2,500 words (words as `wc -w` counts them);
  - a docs/architecture.md of more than 2,500 words outside its tables and
    fenced code blocks;
  - a line of more than 300 characters outside a fenced code block, or, in a
    table row, a cell of more than 300 characters;
  - a relative link to a file that does not exist, or to a heading of a
    document that has no such heading (GitHub's anchors);
  - the word "Part" or "Parts" (the docs describe what the program does, and
    name no outside document's sections).

Usage: check_docs.py [ROOT]      (ROOT defaults to the repository root)
       check_docs.py --self-test
"""

import os
import re
import sys
import tempfile

README = "README.md"
DOCS = "docs"
ARCHITECTURE = "docs/architecture.md"
MAX_README_WORDS = 2500
MAX_ARCHITECTURE_WORDS = 2500
MAX_LINE = 300
FENCE = re.compile(r"^\s*(```|~~~)")
TABLE_ROW = re.compile(r"^\s*\|")
# [text](target) and ![alt](target); a target has no blank and may carry a
# title after one.
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
PARTS = re.compile(r"\bParts?\b")


def documents(root):
    """Repository paths of the documents, README first."""
    found = [README] if os.path.isfile(os.path.join(root, README)) else []
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, DOCS)):
        dirnames.sort()
        for filename in sorted(filenames):
            if filename.endswith(".md"):
                found.append(os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/"))
    return found


def cells(row):
    """The cells of a table row; a `\\|` or a `|` inside a code span is no border."""
    text = row.strip()
    if text.startswith("|"):
        text = text[1:]
    if text.endswith("|") and not text.endswith("\\|"):
        text = text[:-1]
    out, cell, in_code = [], "", False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            cell += text[i:i + 2]
            i += 2
            continue
        if c == "`":
            in_code = not in_code
        if c == "|" and not in_code:
            out.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    out.append(cell.strip())
    return out


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(text):
    """(number, line) of every line outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), start=1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def prose_words(text):
    """Words outside fenced code blocks and table rows."""
    return sum(len(line.split()) for _, line in prose_lines(text) if not TABLE_ROW.match(line))


def anchors(text):
    found = set()
    for _, line in prose_lines(text):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            name, n = base, 1
            while name in found:
                name = f"{base}-{n}"
                n += 1
            found.add(name)
    return found


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def check(root):
    problems = []
    for doc in documents(root):
        text = read(root, doc)
        if doc == README:
            words = len(text.split())
            if words > MAX_README_WORDS:
                problems.append(f"{doc}: {words} words, more than {MAX_README_WORDS}")
        if doc == ARCHITECTURE:
            words = prose_words(text)
            if words > MAX_ARCHITECTURE_WORDS:
                problems.append(f"{doc}: {words} words outside tables and code, more than {MAX_ARCHITECTURE_WORDS}")
        for number, line in prose_lines(text):
            where = f"{doc}:{number}"
            if TABLE_ROW.match(line):
                for index, cell in enumerate(cells(line), start=1):
                    if len(cell) > MAX_LINE:
                        problems.append(f"{where}: table cell {index} has {len(cell)} characters, more than {MAX_LINE}")
            elif len(line) > MAX_LINE:
                problems.append(f"{where}: line has {len(line)} characters, more than {MAX_LINE}")
            bare = CODE_SPAN.sub("", line)
            if PARTS.search(bare):
                problems.append(f"{where}: says \"{PARTS.search(bare).group(0)}\"; say what the program does instead")
            for m in LINK.finditer(bare):
                target = m.group(1)
                if SCHEME.match(target):
                    continue
                file_part, _, anchor = target.partition("#")
                if file_part:
                    resolved = os.path.normpath(os.path.join(os.path.dirname(doc), file_part)).replace(os.sep, "/")
                    full = os.path.join(root, resolved)
                    if resolved.startswith("../") or not os.path.exists(full):
                        problems.append(f"{where}: link to {target}: no file {resolved}")
                        continue
                else:
                    resolved = doc
                if anchor and resolved.endswith(".md") and os.path.isfile(os.path.join(root, resolved)):
                    if anchor not in anchors(read(root, resolved)):
                        problems.append(f"{where}: link to {target}: {resolved} has no heading #{anchor}")
    return problems


def self_test():
    """The checker on small trees, one case each; every case names what it must report."""
    long_line = "word " * 61  # 305 characters
    cases = [
        ("a tree that keeps every rule", {
            README: "# Title\n\nSee [building](docs/building.md#how-to-run-one-test) and [web](https://x.org/a b).\n",
            "docs/building.md": "# Building\n\n## How to run one test\n\n[back](../README.md) [here](#building)\n",
        }, []),
        ("a README one word too long", {
            README: "w\n" * (MAX_README_WORDS + 1),
        }, [f"{README}: {MAX_README_WORDS + 1} words, more than {MAX_README_WORDS}"]),
        ("a README of exactly the limit", {
            README: "w\n" * MAX_README_WORDS,
        }, []),
        ("an architecture note one word too long outside its tables and code, whose table and code do not count", {
            ARCHITECTURE: "w\n" * (MAX_ARCHITECTURE_WORDS + 1) + "| a b | c d |\n|---|---|\n```\nx y z\n```\n",
        }, [f"{ARCHITECTURE}: {MAX_ARCHITECTURE_WORDS + 1} words outside tables and code, more than "
            f"{MAX_ARCHITECTURE_WORDS}"]),
        ("an architecture note of exactly the limit outside long tables and code", {
            ARCHITECTURE: "w\n" * MAX_ARCHITECTURE_WORDS + ("| a b | c d |\n" * 400) + "```\n" + "x " * 3000 + "\n```\n",
        }, []),
        ("another doc of many words is not held to the architecture note's limit", {
            "docs/behaviour.md": "w\n" * (MAX_ARCHITECTURE_WORDS + 1),
        }, []),
        ("a long line, one in a code block and one of exactly the limit", {
            "docs/a.md": f"# A\n\n{long_line}\n\n```text\n{long_line}\n```\n\n{'x' * MAX_LINE}\n",
        }, ["docs/a.md:3: line has 305 characters, more than 300"]),
        ("a table whose row is long but whose cells are short, and one long cell", {
            "docs/t.md": f"| a | b |\n|---|---|\n| {'x' * 200} | {'y' * 200} |\n| `a|b` | {'z' * 301} |\n",
        }, ["docs/t.md:4: table cell 2 has 301 characters, more than 300"]),
        ("links to a missing file, a missing heading and out of the tree", {
            README: "[a](docs/gone.md) [b](docs/b.md#nowhere) [c](docs/b.md#here) [d](../outside.md)\n",
            "docs/b.md": "# B\n\n## Here\n",
        }, [
            f"{README}:1: link to docs/gone.md: no file docs/gone.md",
            f"{README}:1: link to docs/b.md#nowhere: docs/b.md has no heading #nowhere",
            f"{README}:1: link to ../outside.md: no file ../outside.md",
        ]),
        ("a link inside a code span or a code block is no link", {
            "docs/c.md": "`[a](gone.md)`\n\n```\n[b](gone.md)\n```\n",
        }, []),
        ("the word Parts, but not inside a code span", {
            "docs/p.md": "Parts no command reaches.\n\nThe `Part` type, a part, PART_OF and partial.\n",
        }, ["docs/p.md:1: says \"Parts\"; say what the program does instead"]),
    ]
    failed = 0
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            got = check(root)
        if got != want:
            failed += 1
            print(f"docs check self-test failed: {name}; got:", *got, sep="\n  ")
    if failed:
        return 1
    print("docs check self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} problem(s) in README.md and docs/")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
