#!/usr/bin/env python3
"""What qpdf reads of a file's form fields, one line per widget, sorted:

    <widget object> <full name> <FT> <Ff> <first value or -> <Q>

Values lose qpdf's "u:" and "/" prefixes (text strings and names alike).
Usage: formsummary.py file.pdf
"""
import json
import subprocess
import sys


def main():
    # Exit status 3: read with warnings.
    run = subprocess.run(["qpdf", "--json=2", "--json-key=acroform", sys.argv[1]], capture_output=True)
    if run.returncode not in (0, 3):
        sys.exit("qpdf failed: " + run.stderr.decode(errors="replace"))
    lines = []
    for f in json.loads(run.stdout)["acroform"]["fields"]:
        value = f.get("value")
        if isinstance(value, list):
            value = value[0] if value else None
        if isinstance(value, str):
            value = value[2:] if value.startswith("u:") else value.lstrip("/")
        lines.append("%s %s %s %d %s %d" % (f["annotation"]["object"].split()[0], f["fullname"] or "-",
                                             f["fieldtype"] or "-", f["fieldflags"], value or "-", f["quadding"]))
    for line in sorted(lines):
        print(line)


if __name__ == "__main__":
    main()
