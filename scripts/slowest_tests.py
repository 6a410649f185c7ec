#!/usr/bin/env python3
"""Prints the slowest tests of ctest's last run, read from its log.

    slowest_tests.py build/Testing/Temporary/LastTest.log [count]
    slowest_tests.py --self-test
"""
import re
import sys

_TEST = re.compile(r"^\d+/\d+ Test: (.+)$")
_TIME = re.compile(r"^Test time =\s*([0-9.]+) sec$")


def slowest(lines, count):
    times = []
    name = None
    for line in lines:
        line = line.rstrip("\n")
        started = _TEST.match(line)
        if started:
            # A parameterised case names its parameter after the name.
            name = started.group(1).split("  # GetParam()")[0]
            continue
        ended = _TIME.match(line)
        if ended and name is not None:
            times.append((float(ended.group(1)), name))
            name = None
    times.sort(key=lambda t: -t[0])
    return times[:count]


def self_test():
    log = [
        "1/3 Testing: A.Fast\n", "1/3 Test: A.Fast\n", "Output:\n", "Test time =   0.10 sec\n",
        "2/3 Test: B.Slow/row  # GetParam() = 4\n", "Test time =  12.50 sec\n",
        "3/3 Test: C.Middle\n", "Test time =   3.00 sec\n",
    ]
    got = slowest(log, 2)
    assert got == [(12.5, "B.Slow/row"), (3.0, "C.Middle")], got
    assert slowest([], 10) == []
    print("slowest_tests: self-test passed")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) > 2 else 10
    try:
        with open(argv[1], encoding="utf-8", errors="replace") as log:
            rows = slowest(log, count)
    except OSError as error:
        print(f"slowest_tests: {error}", file=sys.stderr)
        return 0
    if rows:
        print(f"The {len(rows)} slowest tests:")
        for seconds, name in rows:
            print(f"  {seconds:8.2f} s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
