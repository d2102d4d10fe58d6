"""The boxes of a PDF file's embedded font programs as fontTools reads them
(python3-fonttools, run by /usr/bin/python3), one a line, sorted: the
program's name without its subset tag and its box (a CFF program's Top DICT
FontBBox, an sfnt's head box); a program fontTools cannot read is "name ?".

The programs are taken out with `mutool extract` in a folder of their own.
"""
import glob
import io
import os
import re
import subprocess
import sys
import tempfile

from fontTools.cffLib import CFFFontSet
from fontTools.ttLib import TTFont


def box_of(path):
    data = open(path, "rb").read()
    if data[:4] in (b"\0\1\0\0", b"true", b"OTTO"):
        font = TTFont(path)
        if "CFF " in font:
            cff = font["CFF "].cff
            return cff.fontNames[0], list(cff.topDictIndex[0].FontBBox)
        head = font["head"]
        name = (font["name"].getDebugName(6) if "name" in font else None) or os.path.basename(path)
        return name, [head.xMin, head.yMin, head.xMax, head.yMax]
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(data), None)
    return cff.fontNames[0], list(cff.topDictIndex[0].FontBBox)


def main(pdf):
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["mutool", "extract", os.path.abspath(pdf)], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path in glob.glob(os.path.join(folder, "font-*")):
            try:
                name, box = box_of(path)
                name = re.sub(r"^[A-Z]{6}\+", "", name)
                rows.append("%s [ %s ]" % (name, " ".join("%g" % v for v in box)))
            except Exception:
                rows.append("%s ?" % os.path.basename(path))
    for row in sorted(rows):
        print(row)


if __name__ == "__main__":
    main(sys.argv[1])
