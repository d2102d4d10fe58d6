#!/usr/bin/env python3
"""Writes a one-page PDF whose text, in an embedded simple TrueType font, is partly marked as
spans with ActualText entries: a span standing for another word, a span of UTF-16 text inside a
text object and inside a marked sequence without ActualText, a BMC sequence, an EMC that closes
nothing, and a span inside a form XObject; and spans whose property lists are Properties
resources: a direct one, an indirect one whose ActualText is an indirect string, one of the form's
own resources, and a name that no resource gives (no span).

usage: make_actualtext_pdf.py font.ttf out.pdf
"""
import sys
import zlib

from fontTools.ttLib import TTFont


def main():
    font_path, out_path = sys.argv[1], sys.argv[2]
    font = TTFont(font_path)
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    upem = font["head"].unitsPerEm
    widths = b" ".join(b"%d" % round(hmtx[cmap[c]][0] * 1000 / upem) if c in cmap else b"0" for c in range(32, 127))
    program = open(font_path, "rb").read()

    page = (b"EMC\n"
            b"BT /F1 24 Tf 72 700 Td (Hello ) Tj ET\n"
            b"/Span <</ActualText (Earth)>> BDC BT /F1 24 Tf 160 700 Td (World) Tj ET EMC\n"
            b"/P <</MCID 0>> BDC BT /F1 24 Tf 72 650 Td (one ) Tj /Span<</ActualText<FEFF00660069>>>BDC (X) Tj EMC"
            b" ( two) Tj ET EMC\n"
            b"/Artifact BMC BT /F1 24 Tf 72 600 Td (plain) Tj ET EMC\n"
            b"/Fm1 Do\n"
            b"/Span /MC0 BDC BT /F1 24 Tf 72 400 Td (Moon) Tj ET EMC\n"
            b"/Span /MC1 BDC BT /F1 24 Tf 72 350 Td (Night) Tj ET EMC\n"
            b"/Span /Nowhere BDC BT /F1 24 Tf 72 300 Td (kept) Tj ET EMC\n")
    form = (b"/Span <</ActualText (inside)>> BDC BT /F1 24 Tf 72 500 Td (form) Tj ET EMC\n"
            b"/Span /FP BDC BT /F1 24 Tf 72 450 Td (box) Tj ET EMC\n")

    def stream(data, extra=b""):
        packed = zlib.compress(data)
        return b"<< /Length %d /Filter /FlateDecode %s>>\nstream\n" % (len(packed), extra) + packed + b"\nendstream"

    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> /XObject << /Fm1 8 0 R >> "
        b"/Properties << /MC0 << /ActualText (Sun) >> /MC1 9 0 R >> >> >>",
        stream(page),
        b"<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 /Widths [" + widths +
        b"] /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>",
        b"<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] "
        b"/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 7 0 R >>",
        stream(program, b"/Length1 %d " % len(program)),
        stream(form, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
                     b"/Properties << /FP << /ActualText (crate) >> >> >> "),
        b"<< /ActualText 10 0 R >>",
        b"(Day)",
    ]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    open(out_path, "wb").write(out)


if __name__ == "__main__":
    main()
