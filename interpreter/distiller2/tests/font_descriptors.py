#!/usr/bin/env python3
"""The font descriptors of a PDF file that embed a program (with --cid, those of CIDFonts), one line for each distinct one:
font name without its subset tag, the program's key, FontBBox (four numbers), Ascent, Descent,
CapHeight, StemV and ItalicAngle (missing values as "-"). Reads the file through qpdf --json."""
import json
import re
import subprocess
import sys


def number(v):
    if isinstance(v, (int, float)):
        return ("%g" % round(v, 3))
    return "-"


def main():
    args = sys.argv[1:]
    cidOnly = "--cid" in args
    args = [a for a in args if a != "--cid"]
    out = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", args[0]], capture_output=True, check=False)
    if not out.stdout:
        print("qpdf: " + out.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    objects = json.loads(out.stdout)["qpdf"][1]
    cidDescriptors = set()
    for entry in objects.values():
        value = entry.get("value") if isinstance(entry, dict) else None
        if isinstance(value, dict) and value.get("/Subtype") in ("/CIDFontType0", "/CIDFontType2"):
            cidDescriptors.add("obj:" + str(value.get("/FontDescriptor")))
    lines = []
    for key, entry in objects.items():
        if not key.startswith("obj:"):
            continue
        value = entry.get("value")
        if not isinstance(value, dict) or value.get("/Type") != "/FontDescriptor":
            continue
        if cidOnly and key not in cidDescriptors:
            continue
        program = next((k for k in ("/FontFile", "/FontFile2", "/FontFile3") if k in value), None)
        if not program:
            continue
        name = re.sub(r"^/([A-Z]{6}\+)?", "", str(value.get("/FontName", "/-")))
        box = value.get("/FontBBox")
        box = [number(v) for v in box] if isinstance(box, list) and len(box) == 4 else ["-"] * 4
        values = [number(value.get(k)) for k in ("/Ascent", "/Descent", "/CapHeight", "/StemV", "/ItalicAngle")]
        lines.append(" ".join([name, program[1:]] + box + values))
    for line in sorted(set(lines)):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
