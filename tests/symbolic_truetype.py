"""A symbolic TrueType font whose only character map is (3,1), as outside
files carry subsets: Liberation Sans (fonts-liberation2) cut to the glyphs of
"Hello World", its cmap cut to the (3,1) subtable and its glyph names dropped
(post 3.0), embedded as a simple /TrueType font with /Flags 4 and no
/Encoding, the page showing (Hello World) Tj at 36 pt.

make OUT.pdf

fontTools is the Debian package's (python3-fonttools): run by /usr/bin/python3.
"""
import io
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

from minipdf import pdf

TEXT = "Hello World"


def program():
    font = TTFont("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf")
    options = subset.Options()
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.drop_tables += ["FFTM"]
    s = subset.Subsetter(options)
    s.populate(text=TEXT)
    s.subset(font)
    cmap = font["cmap"]
    cmap.tables = [t for t in cmap.tables if (t.platformID, t.platEncID) == (3, 1)]
    font["post"].formatType = 3.0
    out = io.BytesIO()
    font.save(out)
    return out.getvalue(), cmap.tables[0].cmap, font["hmtx"], font["head"].unitsPerEm


def make(path):
    ttf, cmap, hmtx, em = program()
    first, last = 32, max(ord(c) for c in TEXT)
    widths = [round(hmtx[cmap[c]][0] * 1000 / em) if c in cmap else 0 for c in range(first, last + 1)]
    content = b"BT /F1 36 Tf 40 100 Td (" + TEXT.encode() + b") Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+LiberationSans /FirstChar %d /LastChar %d "
        b"/Widths [%s] /FontDescriptor 6 0 R >>" % (first, last, b" ".join(b"%d" % w for w in widths)),
        b"<< /Type /FontDescriptor /FontName /ABCDEF+LiberationSans /Flags 4 /FontBBox [-543 -303 1300 979] "
        b"/ItalicAngle 0 /Ascent 905 /Descent -212 /CapHeight 729 /StemV 80 /FontFile2 7 0 R >>",
        b"<< /Length %d /Length1 %d >>\nstream\n" % (len(ttf), len(ttf)) + ttf + b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


if __name__ == "__main__":
    {"make": make}[sys.argv[1]](sys.argv[2])
