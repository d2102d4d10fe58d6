#!/usr/bin/env python3
"""Writes a flavour's table of test costs for CTest's scheduler.

  scripts/test-costs.py [--min SECONDS] [--scale FACTOR] LOG [LOG...] > cmake/testcosts/<flavour>.cmake

Each LOG is the output of a ctest run (build/<flavour>/ctest.log as
scripts/test.sh leaves it, or Testing/Temporary/LastTest.log). A test's cost
is its time in seconds, from the first log that has the test; with --scale,
the times of the logs after the first are multiplied by FACTOR (a flavour
measured in part, the rest taken from the other flavour's run). Tests under
--min seconds (default 1) are left out: CTest starts the costliest first, and
the order of the short ones does not change when the run ends.
"""
import argparse
import re
import sys

# "  12/345 Test  #67: Name  # GetParam() = ... ......   Passed   1.23 sec"
RESULT = re.compile(r'^\s*\d+/\d+ Test +#\d+: (.+?) \.+\s*(?:\*\*\*)?\s*(\w+)(?: \(\w+\))?\s+([0-9.]+) sec')
# LastTest.log: the name on its own line, the time further down.
LAST_NAME = re.compile(r'^\d+/\d+ Test: (.+)$')
LAST_TIME = re.compile(r'^"?Test time = +([0-9.]+) sec')


def read(path):
    times = {}
    name = None
    with open(path, errors='replace') as f:
        for line in f:
            m = RESULT.match(line)
            if m:
                times[m.group(1)] = float(m.group(3))
                continue
            m = LAST_NAME.match(line)
            if m:
                name = m.group(1).rstrip()
                continue
            m = LAST_TIME.match(line)
            if m and name:
                times[name] = float(m.group(1))
                name = None
    return times


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--min', type=float, default=1.0)
    p.add_argument('--scale', type=float, default=1.0)
    p.add_argument('logs', nargs='+')
    a = p.parse_args()
    costs = {}
    for i, log in enumerate(a.logs):
        for name, t in read(log).items():
            if name not in costs:
                costs[name] = t * (a.scale if i else 1.0)
    out = sys.stdout
    out.write('# Made by scripts/test-costs.py from a ctest run: each test of --min seconds\n'
              '# or more at its time in seconds, so that the longest start first.\n')
    for name, cost in sorted(costs.items(), key=lambda x: (-x[1], x[0])):
        # Names that print an object's bytes differ from build to build.
        if cost < a.min or '-byte object <' in name or ']==]' in name:
            continue
        out.write('set_tests_properties([==[%s]==] PROPERTIES COST %.0f)\n' % (name, cost))


if __name__ == '__main__':
    main()
