#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer than its own.

The layers, bottom to top (a file may include its own layer and those below):

  platform -> vorn-error-set -> vorn-base -> vorn-io -> vorn-storage
  -> vorn-revision -> vorn-proto / vorn-credential / vorn-transport -> vorn
  -> the application (src/, plugins/)

Inside the application, src/lib (the builder, setup hook and command dispatch)
sits above src/core (the areas): a src/core file may include src/lib only for
the two compiled-in leaves below, which include nothing of the application
above them, or from a test file (name_test.cpp), which drives the real
dispatch as the page does.

  src/lib/context.h       the product's identity (name, version, identifier)
  src/lib/asset_table.h   the tables of files the build embeds (its phf.h too)

brellix (src/bin/brellix and the client it is built from) shares no code with
the application: it may include its own files and platform/facts only.
Files under tests/, bench/ and fuzz/ may include anything; inside a layer only
test files (name_test.cpp, name_test.h, test_name.h) may include tests/.

Usage: check_layers.py [ROOT]      (ROOT defaults to the repository root)
       check_layers.py --self-test
"""

import os
import re
import sys
import tempfile

LAYERS = [
    ("platform", ("platform/",)),
    ("vorn-error-set", ("vorn-error-set/",)),
    ("vorn-base", ("vorn-base/",)),
    ("vorn-io", ("vorn-io/",)),
    ("vorn-storage", ("vorn-storage/",)),
    ("vorn-revision", ("vorn-revision/",)),
    ("vorn-proto/vorn-credential/vorn-transport", ("vorn-proto/", "vorn-credential/", "vorn-transport/")),
    ("vorn", ("vorn/",)),
    ("app", ("src/", "plugins/")),
]
BRELLIX = ("src/bin/brellix/", "src/core/auth/brellix_helper_client")
BRELLIX_MAY_INCLUDE = ("platform/facts/",)
CORE = "src/core/"
LIB = "src/lib/"
CORE_MAY_INCLUDE_LIB = ("src/lib/context.h", "src/lib/asset_table.h", "src/lib/asset_table/")
TEST_SUPPORT = "tests/"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".ipp", ".inc")
TEST_FILE = re.compile(r"(_test\.(cpp|h)|^test_\w+\.h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def layer_of(path):
    """Index and name of the layer a repository path belongs to, or None."""
    for index, (name, prefixes) in enumerate(LAYERS):
        if path.startswith(prefixes):
            return index, name
    return None


def is_brellix(path):
    return path.startswith(BRELLIX)


def is_test_file(path):
    return TEST_FILE.search(os.path.basename(path)) is not None


def problem(source, target):
    """Why `source` may not include `target` (both repository paths), or None."""
    if target.startswith(TEST_SUPPORT):
        if is_test_file(source):
            return None
        return "only test files may include test support"
    if is_brellix(source):
        if is_brellix(target) or target.startswith(BRELLIX_MAY_INCLUDE):
            return None
        if layer_of(target) is None:
            return None
        return "brellix shares no code with quorrel; it may include only platform/facts"
    own, target_layer = layer_of(source), layer_of(target)
    if own is None or target_layer is None:
        return None
    if target_layer[0] > own[0]:
        return f"{own[1]} may not include {target_layer[1]}, a higher layer"
    if source.startswith(CORE) and target.startswith(LIB):
        if is_test_file(source) or target.startswith(CORE_MAY_INCLUDE_LIB):
            return None
        return "src/core may not include src/lib, the layer above it, but for src/lib/context.h and src/lib/asset_table.h"
    return None


def scan(root):
    """Every violation under root as "file:line: message" lines."""
    found = []
    tops = sorted({prefix.split("/")[0] for _, prefixes in LAYERS for prefix in prefixes})
    for top in tops:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, filename)
                source = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, start=1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        why = problem(source, m.group(1))
                        if why:
                            found.append(f'{source}:{number}: includes "{m.group(1)}": {why}')
    return found


def self_test():
    """The checker on a small tree with one allowed and a few refused includes."""
    files = {
        "vorn-base/src/ok.h": '#include "platform/async/async.h"\n#include "vorn-error-set/src/set.h"\n#include <vector>\n',
        "vorn-base/src/bad.cpp": '#include "vorn-base/src/ok.h"\n\n#include "vorn-storage/src/error.h"\n',
        "vorn-base/src/ok_test.cpp": '#include "tests/support/temp_dir.h"\n',
        "vorn-io/src/uses_tests.cpp": '#include "tests/support/temp_dir.h"\n',
        "vorn-credential/src/c.h": '#include "vorn-transport/src/t.h"\n#include "src/core/log.h"\n',
        "platform/facts/facts.h": "",
        "src/bin/brellix/main.cpp": '#include "platform/facts/facts.h"\n#include "platform/async/async.h"\n',
        "src/core/area/a.cpp": '#include "src/core/log.h"\n#include "src/lib/context.h"\n#include "src/lib/dispatch.h"\n',
        "src/core/area/a_test.cpp": '#include "src/lib/dispatch.h"\n',
        "src/lib/dispatch.cpp": '#include "src/core/area/a.h"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = scan(root)
    want = [
        'src/bin/brellix/main.cpp:2: includes "platform/async/async.h": brellix shares no code with quorrel; '
        "it may include only platform/facts",
        'src/core/area/a.cpp:3: includes "src/lib/dispatch.h": src/core may not include src/lib, the layer above it, '
        "but for src/lib/context.h and src/lib/asset_table.h",
        'vorn-base/src/bad.cpp:3: includes "vorn-storage/src/error.h": vorn-base may not include vorn-storage, '
        "a higher layer",
        'vorn-credential/src/c.h:2: includes "src/core/log.h": vorn-proto/vorn-credential/vorn-transport may not '
        "include app, a higher layer",
        'vorn-io/src/uses_tests.cpp:1: includes "tests/support/temp_dir.h": only test files may include test support',
    ]
    if got != want:
        print("layer check self-test failed; got:", *got, sep="\n  ")
        return 1
    print("layer check self-test passed")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = scan(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) cross the layer order; see the layers in docs/architecture.md")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
