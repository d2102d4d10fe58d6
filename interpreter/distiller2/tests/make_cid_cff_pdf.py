#!/usr/bin/env python3
"""Writes a one-page PDF showing lines of text in a Type 0 font (Identity-H) over an embedded
CIDFontType 0 font: a CID-keyed CFF program (FontFile3 /CIDFontType0C) made from the glyphs of a
name-keyed OpenType font, with W widths and a ToUnicode map.

usage: make_cid_cff_pdf.py [--vertical] [--matrices] [--wide] [--charset 0|1|2] font.otf out.pdf "line" ...

The CIDs are not the glyph positions: with charset format 0 they are 1000, 1003, 1006, ... (one
entry a glyph), with format 1 300, 301, ... (ranges), with format 2 two ranges from 300 and 5000.
The glyphs alternate between two font DICTs (FDSelect format 0 with charset 0, else format 3), and
each glyph's outline is a local subroutine of its own font DICT, so a glyph read through the wrong
font DICT is another glyph. With --vertical the font is Identity-V and each line a column; with
--matrices the font DICTs state their own FontMatrix: glyphs of the first drawn at half size, of the
second slanted; with --wide the W widths are 1.3 times the program's own.
"""
import struct
import sys
import zlib

import fontTools.subset  # noqa: F401 (gives the CFF font set its desubroutinize)
from fontTools.misc.psCharStrings import T2CharString
from fontTools.ttLib import TTFont


def card16(v):
    return struct.pack(">H", v)


def number(v):
    """A DICT integer in its five-byte form, so that offsets can be filled in after layout."""
    return b"\x1d" + struct.pack(">i", v)


def op(code):
    return bytes([12, code - 1200]) if code >= 1200 else bytes([code])


def index(entries):
    if not entries:
        return b"\0\0"
    offsets = [1]
    for e in entries:
        offsets.append(offsets[-1] + len(e))
    size = 1 if offsets[-1] < 256 else 2 if offsets[-1] < 65536 else 3 if offsets[-1] < 1 << 24 else 4
    out = card16(len(entries)) + bytes([size])
    for o in offsets:
        out += o.to_bytes(size, "big")
    return out + b"".join(entries)


def dict_bytes(entries):
    out = b""
    for operands, code in entries:
        for v in operands:
            out += number(v)
        out += op(code)
    return out


def real(v):
    """A DICT real (nibbles of its decimal text)."""
    text = repr(float(v))
    nibbles = [{"." : 10, "-": 14}.get(ch, None) if not ch.isdigit() else int(ch) for ch in text if ch != "+"]
    if "e" in text:
        raise ValueError(text)
    nibbles.append(15)
    if len(nibbles) % 2:
        nibbles.append(15)
    return b"\x1e" + bytes(nibbles[k] << 4 | nibbles[k + 1] for k in range(0, len(nibbles), 2))


MATRICES = [[0.0005, 0, 0, 0.0005, 0, 0], [0.001, 0, 0.0003, 0.001, 0, 0]]


def cid_cff(font, names, cids, charset_format, matrices):
    cff = font["CFF "].cff
    cff.desubroutinize()
    top = cff.topDictIndex[0]
    private = top.Private
    programs = []
    for name in names:
        cs = top.CharStrings[name]
        cs.decompile()
        programs.append(compile_program(cs.program))
    # Glyph 0 (.notdef) and each shown glyph in FD 0 or 1, its outline a local subroutine there.
    notdef = top.CharStrings[".notdef"]
    notdef.decompile()
    glyph_fd = [0] + [k % 2 for k in range(len(names))]
    subrs = [[], []]
    charstrings = [compile_program(notdef.program)]
    for k, program in enumerate(programs):
        fd = glyph_fd[k + 1]
        subrs[fd].append(program)
        charstrings.append(compile_program([len(subrs[fd]) - 1 - 107, "callsubr"]))
    strings = [b"Adobe", b"Identity", b"JobCid", b"JobCid-Even", b"JobCid-Odd"]
    # charset
    if charset_format == 0:
        charset = b"\0" + b"".join(card16(c) for c in cids)
    else:
        charset = bytes([charset_format])
        k = 0
        while k < len(cids):
            n = 1
            limit = 256 if charset_format == 1 else 65536
            while k + n < len(cids) and cids[k + n] == cids[k + n - 1] + 1 and n < limit:
                n += 1
            charset += card16(cids[k]) + (bytes([n - 1]) if charset_format == 1 else card16(n - 1))
            k += n
    # FDSelect
    if charset_format == 0:
        fdselect = b"\0" + bytes(glyph_fd)
    else:
        ranges = [(g, fd) for g, fd in enumerate(glyph_fd) if g == 0 or glyph_fd[g - 1] != fd]
        fdselect = b"\3" + card16(len(ranges)) + b"".join(card16(g) + bytes([fd]) for g, fd in ranges)
        fdselect += card16(len(glyph_fd))

    def private_bytes(subr_offset):
        entries = [([v], code) for v, code in ((private.defaultWidthX, 20), (private.nominalWidthX, 21))]
        blues = getattr(private, "BlueValues", None)
        body = b""
        if blues:
            body += b"".join(number(v) for v in [blues[0]] + [blues[i] - blues[i - 1] for i in range(1, len(blues))])
            body += op(6)
        return body + dict_bytes(entries + [([subr_offset], 19)])

    private_length = len(private_bytes(0))
    bbox = [int(v) for v in top.FontBBox]

    def layout(offsets):
        top_dict = dict_bytes([([391, 392, 0], 1230), ([offsets["charset"]], 15), ([offsets["charstrings"]], 17),
                               ([offsets["fdarray"]], 1236), ([offsets["fdselect"]], 1237), ([max(cids) + 1], 1234),
                               ([393], 1238), (bbox, 5)])
        fds = [dict_bytes([([394 + f], 1238), ([private_length, offsets["private%d" % f]], 18)]) for f in range(2)]
        if matrices:
            fds = [fd + b"".join(real(v) for v in MATRICES[f]) + op(1207) for f, fd in enumerate(fds)]
        head = b"\1\0\4\4" + index([b"JobCid"]) + index([top_dict]) + index(strings) + index([])
        out = head
        placed = {}
        for key, body in (("charset", charset), ("fdselect", fdselect), ("charstrings", index(charstrings)),
                          ("fdarray", index(fds))):
            placed[key] = len(out)
            out += body
        for f in range(2):
            placed["private%d" % f] = len(out)
            out += private_bytes(private_length) + index(subrs[f])
        return out, placed

    offsets = {k: 0 for k in ("charset", "charstrings", "fdarray", "fdselect", "private0", "private1")}
    data, placed = layout(offsets)
    data, again = layout(placed)
    assert again == placed
    return data


def compile_program(program):
    cs = T2CharString(program=list(program))
    cs.compile()
    return cs.bytecode


def main():
    args = sys.argv[1:]
    vertical = "--vertical" in args
    charset_format = 0
    if "--charset" in args:
        at = args.index("--charset")
        charset_format = int(args[at + 1])
        del args[at:at + 2]
    matrices = "--matrices" in args
    wide = 1.3 if "--wide" in args else 1.0
    args = [a for a in args if a not in ("--vertical", "--matrices", "--wide")]
    font_path, out_path, lines = args[0], args[1], args[2:]
    font = TTFont(font_path)
    cmap = font.getBestCmap()
    hmtx = font["hmtx"]
    upem = font["head"].unitsPerEm
    chars = []
    for line in lines:
        for ch in line:
            if ch not in chars:
                chars.append(ch)
    names = [cmap[ord(ch)] for ch in chars]
    if charset_format == 0:
        cids = [1000 + 3 * k for k in range(len(chars))]
    elif charset_format == 1:
        cids = [300 + k for k in range(len(chars))]
    else:
        half = len(chars) // 2
        cids = [300 + k if k < half else 5000 + k for k in range(len(chars))]
    cid_of = dict(zip(chars, cids))
    program = cid_cff(font, names, cids, charset_format, matrices)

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
        codes = b"".join(b"%04X" % cid_of[ch] for ch in line)
        if vertical:
            content += b"/F1 30 Tf 1 0 0 1 %d 760 Tm <%s> Tj\n" % (x, codes)
            x += 60
        else:
            content += b"/F1 36 Tf 1 0 0 1 50 %d Tm <%s> Tj\n" % (y, codes)
            y -= 60
    content += b"ET\n"

    widths = b" ".join(b"%d [%d]" % (cid_of[ch], round(hmtx[name][0] * 1000 * wide / upem)) for ch, name in zip(chars, names))
    tounicode = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                 b"/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                 b"1 begincodespacerange <0000> <FFFF> endcodespacerange\n")
    tounicode += b"%d beginbfchar\n" % len(chars)
    for ch in chars:
        tounicode += b"<%04X> <%04X>\n" % (cid_of[ch], ord(ch))
    tounicode += b"endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n"

    catalog = add(b"<< /Type /Catalog /Pages 2 0 R >>")
    add(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    add(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>")
    add(stream(content))
    add(b"<< /Type /Font /Subtype /Type0 /BaseFont /JobCid-Identity-%s /Encoding /Identity-%s "
        b"/DescendantFonts [6 0 R] /ToUnicode 9 0 R >>" % ((b"V", b"V") if vertical else (b"H", b"H")))
    add(b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /JobCid "
        b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
        b"/FontDescriptor 7 0 R /DW 1000 /W [" + widths + b"] >>")
    add(b"<< /Type /FontDescriptor /FontName /JobCid /Flags 4 /FontBBox [-210 -300 1000 1000] "
        b"/ItalicAngle 0 /Ascent 729 /Descent -218 /CapHeight 729 /StemV 93 /FontFile3 8 0 R >>")
    add(stream(program, b"/Subtype /CIDFontType0C "))
    add(stream(tounicode))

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
