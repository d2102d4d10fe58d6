#!/usr/bin/env python3
"""What qpdf reads of a file's outline, one line per item in pre-order:

    <depth> <title>

depth counts from 0 for the top-level items.
Usage: outlinesummary.py file.pdf
"""
import json
import subprocess
import sys


def main():
    # Exit status 3: read with warnings.
    run = subprocess.run(["qpdf", "--json=2", "--json-key=outlines", sys.argv[1]], capture_output=True)
    if run.returncode not in (0, 3):
        sys.exit("qpdf failed: " + run.stderr.decode(errors="replace"))
    lines = []

    def walk(items, depth):
        for item in items:
            lines.append("%d %s" % (depth, item.get("title", "")))
            walk(item.get("kids", []), depth + 1)

    walk(json.loads(run.stdout).get("outlines", []), 0)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
