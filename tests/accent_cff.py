"""A Type 1C font whose accented glyphs are drawn by the endchar accent form.

make OUT.pdf: a page showing "e", "eacute", "agrave", "a", "A", "e" in a
    name-keyed CFF program (FontFile3 /Type1C, WinAnsiEncoding) where
    eacute and agrave are endchar with accent operands (base and accent by
    their standard codes) and e, acute, a, grave boxes of their own; then
    "fi" (the ligature glyph, code 0x80 by a Differences entry), which the
    file's own ToUnicode maps to the two letters f and i.
make-blank OUT.pdf: the same with a FontDescriptor of FontBBox [0 0 0 0] and
    StemV 0, values that say nothing of the font.
glyphs IN.pdf: the glyph names of every Type1C program in the file, sorted,
    one font a line.

fontTools is the Debian package's (python3-fonttools): run by /usr/bin/python3.
"""
import io
import re
import sys
import zlib

from fontTools.cffLib import CFFFontSet
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.t2CharStringPen import T2CharStringPen

from minipdf import pdf


def box(x0, y0, x1, y1, width):
    pen = T2CharStringPen(width, None)
    pen.moveTo((x0, y0))
    pen.lineTo((x1, y0))
    pen.lineTo((x1, y1))
    pen.lineTo((x0, y1))
    pen.closePath()
    return pen.getCharString()


def program():
    names = [".notdef", "space", "A", "e", "acute", "eacute", "a", "grave", "agrave", "fi"]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x65: "e", 0xE9: "eacute", 0x61: "a", 0xE0: "agrave"})
    charstrings = {
        ".notdef": box(50, 0, 450, 700, 500),
        "space": T2CharString(program=[250, "endchar"]),
        "A": box(40, 0, 460, 700, 500),
        "e": box(50, 0, 450, 500, 500),
        "acute": box(150, 600, 350, 700, 500),
        "a": box(60, 0, 440, 450, 500),
        "grave": box(120, 600, 300, 720, 500),
        # width, adx, ady, base and accent by their StandardEncoding codes, endchar
        "eacute": T2CharString(program=[500, 0, 0, 101, 194, "endchar"]),
        "agrave": T2CharString(program=[500, 20, 0, 97, 193, "endchar"]),
        "fi": box(30, 0, 470, 700, 500),
    }
    fb.setupCFF("AccentCFF", {"FullName": "AccentCFF"}, charstrings, {"StdVW": 80, "StdHW": 40})
    fb.setupHorizontalMetrics({n: (250 if n == "space" else 500, 0) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "AccentCFF", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    return fb.font.getTableData("CFF ")


def make(path, blank=False):
    cff = program()
    content = b"BT /F1 48 Tf 20 100 Td <65e9e061416580> Tj ET"
    widths = b" ".join([b"500"] * (0xE9 - 0x41 + 1))
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
            b"/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def "
            b"1 begincodespacerange <00> <ff> endcodespacerange 7 beginbfchar <41> <0041> <61> <0061> "
            b"<65> <0065> <e0> <00e0> <e9> <00e9> <20> <0020> <80> <00660069> endbfchar endcmap "
            b"CMapName currentdict /CMap defineresource pop end end")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /AccentCFF /FirstChar 65 /LastChar 233 /Widths [" + widths +
        b"] /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [128 /fi] >> /FontDescriptor 6 0 R "
        b"/ToUnicode 8 0 R >>",
        b"<< /Type /FontDescriptor /FontName /AccentCFF /Flags 32 /FontBBox " +
        (b"[0 0 0 0]" if blank else b"[40 0 460 720]") + b" /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 "
        b"/StemV " + (b"0" if blank else b"80") + b" /FontFile3 7 0 R >>",
        b"<< /Subtype /Type1C /Length %d >>\nstream\n" % len(cff) + cff + b"\nendstream",
        b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


def glyphs(path):
    data = open(path, "rb").read()
    for m in re.finditer(rb"<<((?:(?!>>).)*?/Subtype\s*/Type1C(?:(?!stream).)*?)stream\r?\n", data, re.S):
        header = m.group(1)
        length = int(re.search(rb"/Length\s+(\d+)", header).group(1))
        body = data[m.end():m.end() + length]
        if b"/FlateDecode" in header:
            body = zlib.decompress(body)
        fonts = CFFFontSet()
        fonts.decompile(io.BytesIO(body), None)
        print(" ".join(sorted(fonts[fonts.fontNames[0]].getGlyphOrder())))


if __name__ == "__main__":
    {"make": make, "make-blank": lambda path: make(path, True), "glyphs": glyphs}[sys.argv[1]](sys.argv[2])
