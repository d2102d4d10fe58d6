"""A simple TrueType font whose program keeps more glyph indices than a
post table of version 2 can name (33,000, as subsets that keep every index
of a large face come): glyphs "H", "i" and the space hold outlines, every
other glyph is empty. Embedded as a /TrueType font (WinAnsiEncoding, /Flags
32) with its own descriptor (StemV 96, Ascent 1056, Descent -271, a box the
program's head does not give), the page showing (Hi Hi) Tj.

make OUT.pdf

fontTools is the Debian package's (python3-fonttools): run by /usr/bin/python3.
"""
import io
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

from ligature_truetype import box
from minipdf import pdf

COUNT = 33000


def program():
    names = [".notdef", "space", "H", "i"] + ["g%d" % k for k in range(4, COUNT)]
    fb = FontBuilder(2048, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x20: "space", 0x48: "H", 0x69: "i"})
    empty = TTGlyphPen(None).glyph()
    glyphs = {n: empty for n in names}
    glyphs[".notdef"] = box(100, 0, 900, 1400)
    glyphs["H"] = box(150, 0, 1300, 1456)
    glyphs["i"] = box(140, 0, 340, 1100)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (1200 if n == "H" else 500 if n in ("i", "space") else 1000, 0) for n in names})
    fb.setupHorizontalHeader(ascent=2146, descent=-555)
    fb.setupNameTable({"familyName": "LargeTT", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=1536, usWinAscent=2146, usWinDescent=555)
    fb.setupPost(keepGlyphNames=False)
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def make(path):
    ttf = program()
    content = b"BT /F1 36 Tf 20 100 Td (Hi Hi) Tj ET"
    widths = [250] + [0] * (0x48 - 0x21) + [586] + [0] * (0x69 - 0x49) + [244]
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /TrueType /BaseFont /LargeTT-Regular /FirstChar 32 /LastChar 105 "
        b"/Widths [%s] /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>" % b" ".join(b"%d" % w for w in widths),
        b"<< /Type /FontDescriptor /FontName /LargeTT-Regular /Flags 32 /FontBBox [-20 -271 700 1056] "
        b"/ItalicAngle 0 /Ascent 1056 /Descent -271 /CapHeight 711 /StemV 96 /FontFile2 7 0 R >>",
        b"<< /Length %d /Length1 %d >>\nstream\n" % (len(ttf), len(ttf)) + ttf + b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


if __name__ == "__main__":
    {"make": make}[sys.argv[1]](sys.argv[2])
