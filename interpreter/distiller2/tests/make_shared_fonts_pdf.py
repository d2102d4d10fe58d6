#!/usr/bin/env python3
"""Writes a three-page PDF whose pages share three font objects: a simple TrueType font
(FontFile2), a simple CFF font (FontFile3 Type1C) and a Type 0 font over a CIDFontType 2
(FontFile2, Identity-H). Each page has a Resources dictionary of its own naming the same font
objects, and shows its text at sizes of its own.

usage: make_shared_fonts_pdf.py truetype.ttf opentype-cff.otf out.pdf
"""
import sys
import zlib

from fontTools.ttLib import TTFont


def widths_of(font, codes):
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    upem = font["head"].unitsPerEm
    return [round(hmtx[cmap[c]][0] * 1000 / upem) if c in cmap else 0 for c in codes]


def main():
    tt_path, cff_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
    tt = TTFont(tt_path)
    otf = TTFont(cff_path)
    tt_program = open(tt_path, "rb").read()
    cff_program = otf.reader["CFF "]
    cff_name = otf["CFF "].cff.fontNames[0].encode()
    simple = b" ".join(b"%d" % w for w in widths_of(tt, range(32, 127)))
    simple_cff = b" ".join(b"%d" % w for w in widths_of(otf, range(32, 127)))

    # Two-byte codes of the CID font: its glyph indices (Identity CIDToGIDMap).
    cmap = tt.getBestCmap()
    order = tt.getGlyphOrder()
    hmtx = tt["hmtx"]
    upem = tt["head"].unitsPerEm

    def cids(text):
        return b"<" + b"".join(b"%04X" % order.index(cmap[ord(ch)]) for ch in text) + b">"

    used = sorted({order.index(cmap[ord(ch)]) for ch in "Page one two three shared"})
    w = b" ".join(b"%d [%d]" % (g, round(hmtx[order[g]][0] * 1000 / upem)) for g in used)

    pages = []
    for n, (size, word) in enumerate([(12, "one"), (18, "two"), (24, "three")], 1):
        pages.append(b"BT /TT %d Tf 72 700 Td (TrueType page %s) Tj ET\n"
                     b"BT /CF %d Tf 72 600 Td (CFF page %s) Tj ET\n"
                     b"BT /CI %d Tf 72 500 Td %s Tj ET\n" % (size, word.encode(), size + 2, word.encode(),
                                                              size + 4, cids("Page " + word + " shared")))

    def stream(data, extra=b""):
        packed = zlib.compress(data)
        return b"<< /Length %d /Filter /FlateDecode %s>>\nstream\n" % (len(packed), extra) + packed + b"\nendstream"

    # Objects 1 and 2, then per page its page object and content (3 + 2k, 4 + 2k), then the fonts.
    first_font = 3 + 2 * len(pages)
    tt_font, cf_font, ci_font = first_font, first_font + 3, first_font + 6
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + 2 * k) for k in range(len(pages))),
                                                     len(pages)),
    ]
    for k, content in enumerate(pages):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       b"/Resources << /Font << /TT %d 0 R /CF %d 0 R /CI %d 0 R >> >> >>"
                       % (4 + 2 * k, tt_font, cf_font, ci_font))
        objects.append(stream(content))
    objects += [
        b"<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 /Widths [" + simple +
        b"] /Encoding /WinAnsiEncoding /FontDescriptor %d 0 R >>" % (tt_font + 1),
        b"<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] "
        b"/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 %d 0 R >>" % (tt_font + 2),
        stream(tt_program, b"/Length1 %d " % len(tt_program)),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /" + cff_name + b" /FirstChar 32 /LastChar 126 /Widths [" +
        simple_cff + b"] /Encoding /WinAnsiEncoding /FontDescriptor %d 0 R >>" % (cf_font + 1),
        b"<< /Type /FontDescriptor /FontName /" + cff_name + b" /Flags 32 /FontBBox [-200 -300 1100 1000] "
        b"/ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 /FontFile3 %d 0 R >>" % (cf_font + 2),
        stream(cff_program, b"/Subtype /Type1C "),
        b"<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans-Identity-H /Encoding /Identity-H "
        b"/DescendantFonts [%d 0 R] >>" % (ci_font + 1),
        b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDToGIDMap /Identity "
        b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 /W [" + w +
        b"] /FontDescriptor %d 0 R >>" % (ci_font + 2),
        b"<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] "
        b"/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 %d 0 R >>" % (tt_font + 2),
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
