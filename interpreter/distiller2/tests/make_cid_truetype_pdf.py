#!/usr/bin/env python3
"""Writes a one-page PDF showing lines of text in a Type 0 font (Identity-H) over an embedded
CIDFontType 2 font, with CIDs that are the program's glyph indices, W widths and a ToUnicode map.

usage: make_cid_truetype_pdf.py [--vertical] font.ttf out.pdf "line" ["line" ...]
With --vertical the font is Identity-V and each line a column; with --map the CIDs are 1, 2, ...
in the order the characters come, through a CIDToGIDMap.
"""
import sys
import zlib

from fontTools.ttLib import TTFont


def main():
    args = sys.argv[1:]
    vertical = "--vertical" in args
    mapped = "--map" in args
    args = [a for a in args if a not in ("--vertical", "--map")]
    font_path, out_path, lines = args[0], args[1], args[2:]
    font = TTFont(font_path)
    cmap = font.getBestCmap()
    order = font.getGlyphOrder()
    upem = font["head"].unitsPerEm
    hmtx = font["hmtx"]
    gids = {}  # the code (CID) of each character
    glyph_of = {}  # the glyph of each CID
    for line in lines:
        for ch in line:
            if ch not in gids:
                g = order.index(cmap[ord(ch)])
                gids[ch] = len(gids) + 1 if mapped else g
                glyph_of[gids[ch]] = g
    program = open(font_path, "rb").read()

    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    def stream(data, extra=b""):
        packed = zlib.compress(data)
        return b"<< /Length %d /Filter /FlateDecode %s>>\nstream\n" % (len(packed), extra) + packed + b"\nendstream"

    content = b"BT\n"
    y, x = 700, 80
    for line in lines:
        codes = b"".join(b"%04X" % gids[ch] for ch in line)
        if vertical:
            content += b"/F1 30 Tf 1 0 0 1 %d 760 Tm <%s> Tj\n" % (x, codes)
            x += 60
        else:
            content += b"/F1 36 Tf 1 0 0 1 50 %d Tm <%s> Tj\n" % (y, codes)
            y -= 60
    content += b"ET\n"

    widths = b" ".join(b"%d [%d]" % (c, round(hmtx[order[glyph_of[c]]][0] * 1000 / upem)) for c in sorted(glyph_of))
    tounicode = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                 b"/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                 b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n")
    pairs = sorted((g, ch) for ch, g in gids.items())
    tounicode += b"%d beginbfchar\n" % len(pairs)
    for g, ch in pairs:
        tounicode += b"<%04X> <%04X>\n" % (g, ord(ch))
    tounicode += b"endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n"

    catalog = add(b"<< /Type /Catalog /Pages 2 0 R >>")
    add(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>")
    add(stream(content))
    add(b"<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-%s "
        b"/DescendantFonts [6 0 R] /ToUnicode 9 0 R >>" % (b"V" if vertical else b"H"))
    add(b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans "
        b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
        b"/FontDescriptor 7 0 R /DW 1000 /W [" + widths + b"]" + (b" /CIDToGIDMap 10 0 R" if mapped else b"") + b" >>")
    add(b"<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 4 /FontBBox [-1021 -463 1793 1232] "
        b"/ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 8 0 R >>")
    add(stream(program, b"/Length1 %d " % len(program)))
    add(stream(tounicode))
    if mapped:
        cid_map = bytearray(2 * (max(glyph_of) + 1))
        for c, g in glyph_of.items():
            cid_map[2 * c:2 * c + 2] = bytes([g >> 8, g & 255])
        add(stream(bytes(cid_map)))

    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    open(out_path, "wb").write(out)


if __name__ == "__main__":
    main()
