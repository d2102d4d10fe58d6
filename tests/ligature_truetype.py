"""TrueType fonts whose fi ligature glyph has its own ToUnicode entry (the
two letters f and i), as outside files carry them.

make OUT.pdf KIND: a page showing fi, f, i, fi (the text "fififi") in a
    TrueType program of glyphs f, i and fi, embedded as KIND:
    simple   a TrueType font, WinAnsiEncoding with fi at 0x80 by Differences;
    symbolic a symbolic TrueType font without Encoding, its (3,0) cmap
             mapping 0xF001 to 0xF003, codes 1 to 3;
    cid      a Type 0 font (Identity-H) over a CIDFontType 2, CIDs 1 to 3.
    The file's ToUnicode maps the ligature's code to <00660069>.

fontTools is the Debian package's (python3-fonttools): run by /usr/bin/python3.
"""
import io
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

from minipdf import pdf

NAMES = [".notdef", "f", "i", "fi"]


def box(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def program(symbolic):
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(NAMES)
    fb.setupCharacterMap({0xF001: "f", 0xF002: "i", 0xF003: "fi"} if symbolic else {0x66: "f", 0x69: "i"})
    fb.setupGlyf({".notdef": box(50, 0, 450, 700), "f": box(50, 0, 250, 700), "i": box(50, 0, 150, 500),
                  "fi": box(30, 0, 470, 700)})
    fb.setupHorizontalMetrics({n: (500, 0) for n in NAMES})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "LigatureTT", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    if symbolic:
        # A symbol font's one subtable: (3,0).
        cmap = fb.font["cmap"]
        cmap.tables = [t for t in cmap.tables if t.platformID == 3]
        for t in cmap.tables:
            t.platEncID = 0
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def tounicode(codes):
    width = len(codes[0]) // 2
    space = b"<" + b"00" * width + b"> <" + b"ff" * width + b">"
    entries = b" ".join(b"<%s> <%s>" % (c, u) for c, u in zip(codes, [b"0066", b"0069", b"00660069"]))
    return (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
            b"/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def "
            b"1 begincodespacerange " + space + b" endcodespacerange 3 beginbfchar " + entries +
            b" endbfchar endcmap CMapName currentdict /CMap defineresource pop end end")


def make(path, kind):
    ttf = program(kind == "symbolic")
    descriptor = b"/FontName /LigatureTT /FontBBox [30 0 470 700] /ItalicAngle 0 /Ascent 800 /Descent -200 " \
                 b"/CapHeight 700 /StemV 80 /FontFile2 9 0 R"
    if kind == "cid":
        content = b"BT /F1 36 Tf 20 100 Td <0003000100020003> Tj ET"
        cmap = tounicode([b"0001", b"0002", b"0003"])
        fonts = [b"<< /Type /Font /Subtype /Type0 /BaseFont /LigatureTT /Encoding /Identity-H "
                 b"/DescendantFonts [6 0 R] /ToUnicode 8 0 R >>",
                 b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /LigatureTT /CIDSystemInfo << /Registry (Adobe) "
                 b"/Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R /DW 500 /CIDToGIDMap /Identity >>"]
        flags = 4
    elif kind == "symbolic":
        content = b"BT /F1 36 Tf 20 100 Td <03010203> Tj ET"
        cmap = tounicode([b"01", b"02", b"03"])
        fonts = [b"<< /Type /Font /Subtype /TrueType /BaseFont /LigatureTT /FirstChar 1 /LastChar 3 "
                 b"/Widths [500 500 500] /FontDescriptor 7 0 R /ToUnicode 8 0 R >>", b"<< >>"]
        flags = 4
    else:
        content = b"BT /F1 36 Tf 20 100 Td <80666980> Tj ET"
        cmap = tounicode([b"66", b"69", b"80"])
        fonts = [b"<< /Type /Font /Subtype /TrueType /BaseFont /LigatureTT /FirstChar 102 /LastChar 128 /Widths [" +
                 b" ".join([b"500"] * 27) + b"] /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [128 /fi] >> "
                 b"/FontDescriptor 7 0 R /ToUnicode 8 0 R >>", b"<< >>"]
        flags = 32
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    ] + fonts + [
        b"<< /Type /FontDescriptor /Flags %d " % flags + descriptor + b" >>",
        b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream",
        b"<< /Length %d /Length1 %d >>\nstream\n" % (len(ttf), len(ttf)) + ttf + b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


if __name__ == "__main__":
    {"make": make}[sys.argv[1]](sys.argv[2], sys.argv[3])
