#!/usr/bin/python3
"""Lists the font programs a PDF file embeds, each read back with fontTools.

qpdf extracts every stream a FontDescriptor names (FontFile, FontFile2,
FontFile3) with its filters decoded, into FOLDER; each program is parsed
with fontTools and one line is printed for it:

    FILE KIND FONTNAME GLYPHS INKED NAME...

KIND is Type1, TrueType, Type1C, CIDFontType0C or OpenType (a TrueType
program's table checksums must match and every table decompile, as ttx dumps
them); GLYPHS the number
of glyphs, INKED how many have an outline, NAME the glyph names (cidNNNNN
for CID-keyed programs). A program fontTools cannot read ends the run with
status 1 and the reason.

The program of a CIDFontType 2 font gets its CIDFont's CIDToGIDMap beside
it, as FILE.cidtogid: the map's bytes, or the text "Identity" (the name, or
no map).

    font_programs.py PDF FOLDER
"""
import io
import json
import os
import subprocess
import sys

from fontTools import cffLib, t1Lib
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont


def ref_number(value):
    # "12 0 R" -> 12
    if isinstance(value, str) and value.endswith(" R"):
        return int(value.split()[0])
    return None


def cff_glyphs(data):
    fonts = cffLib.CFFFontSet()
    fonts.decompile(io.BytesIO(data), None)
    top = fonts[fonts.fontNames[0]]
    strings = top.CharStrings
    names = list(top.charset)
    inked = 0
    for name in names:
        pen = BoundsPen(None)
        strings[name].draw(pen)
        if pen.bounds is not None:
            inked += 1
    return names, inked


def truetype_glyphs(data, strict=False):
    # A FontFile2 program: every table's checksum must match (fontTools raises on a mismatch) and
    # every table must decompile, as ttx dumps them.
    font = TTFont(io.BytesIO(data), checkChecksums=2 if strict else 0)
    if strict:
        font.saveXML(io.StringIO())
    names = font.getGlyphOrder()
    glyf = font["glyf"] if "glyf" in font else None
    inked = 0
    if glyf is not None:
        for name in names:
            if glyf[name].numberOfContours != 0:
                inked += 1
    elif "CFF " in font:
        return cff_glyphs(font.reader["CFF "])
    return names, inked


def type1_glyphs(path):
    font = t1Lib.T1Font(path)
    font.parse()
    strings = font["CharStrings"]
    names = list(strings.keys())
    inked = 0
    for name in names:
        pen = BoundsPen(None)
        strings[name].draw(pen)
        if pen.bounds is not None:
            inked += 1
    return names, inked


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pdf, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    prefix = os.path.join(folder, "stream")
    subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=file",
                    "--json-stream-prefix=" + prefix, "--decode-level=generalized", pdf,
                    os.path.join(folder, "objects.json")], check=True)
    with open(os.path.join(folder, "objects.json")) as f:
        objects = json.load(f)["qpdf"][1]
    by_number = {}
    for key, entry in objects.items():
        if key.startswith("obj:"):
            by_number[int(key[4:].split()[0])] = entry
    # The CIDFontType 2 dictionary of each descriptor that has one.
    cid_fonts = {}
    for entry in by_number.values():
        value = entry.get("value")
        if isinstance(value, dict) and value.get("/Subtype") == "/CIDFontType2":
            descriptor = ref_number(value.get("/FontDescriptor"))
            if descriptor is not None:
                cid_fonts[descriptor] = value
    for number in sorted(by_number):
        entry = by_number[number]
        value = entry.get("value")
        if not isinstance(value, dict) or value.get("/Type") != "/FontDescriptor":
            continue
        name = value.get("/FontName", "/?")[1:]
        for key in ("/FontFile", "/FontFile2", "/FontFile3"):
            program = ref_number(value.get(key))
            if program is None:
                continue
            stream = by_number[program]["stream"]
            path = stream["datafile"]
            with open(path, "rb") as f:
                data = f.read()
            subtype = stream["dict"].get("/Subtype", "")
            try:
                if key == "/FontFile2":
                    kind, (names, inked) = "TrueType", truetype_glyphs(data, strict=True)
                elif key == "/FontFile":
                    kind, (names, inked) = "Type1", type1_glyphs(path)
                elif subtype == "/OpenType":
                    kind, (names, inked) = "OpenType", truetype_glyphs(data)
                else:
                    kind, (names, inked) = subtype[1:], cff_glyphs(data)
            except Exception as e:  # any failure to read the program is the answer
                print("%s: %s %s: %r" % (pdf, name, key, e), file=sys.stderr)
                sys.exit(1)
            if key == "/FontFile2" and number in cid_fonts:
                cid_map = cid_fonts[number].get("/CIDToGIDMap", "/Identity")
                if ref_number(cid_map) is not None:
                    with open(by_number[ref_number(cid_map)]["stream"]["datafile"], "rb") as f:
                        cid_map = f.read()
                else:
                    cid_map = b"Identity"
                with open(path + ".cidtogid", "wb") as f:
                    f.write(cid_map)
            print(path, kind, name, len(names), inked, " ".join(names))


if __name__ == "__main__":
    main()
