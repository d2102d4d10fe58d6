#!/usr/bin/python3
"""Writes the PostScript jobs of the distiller's font tests into a folder.

Each job shows text in one kind of font: the base 35 fonts by name and
embedded, a Type 1 font the job defines, DejaVu Sans defined as a Type 42
font, CIDFontType 2 and CIDFontType 0 fonts through composefont, and a Type 3
font. The fonts are read where Debian installs them (fonts-urw-base35,
fonts-dejavu-core); the TrueType programs are cut to the glyphs shown with
fontTools (python3-fonttools), so each sfnts string stays under 64 KiB.

    make_font_jobs.py OUTPUT-FOLDER
"""
import io
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

URW = "/usr/share/fonts/type1/urw-base35"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

PAGE = "<< /PageSize [400 200] >> setpagedevice\n"


def distiller_params(entries):
    # Only a distiller has the operator: gs renders the same job for the comparison.
    return "/setdistillerparams where { pop << %s >> setdistillerparams } if\n" % entries


EMBED = distiller_params("/EmbedAllFonts true /SubsetFonts true")


def hexstring(data, width=64):
    lines = [data[k:k + width].hex() for k in range(0, len(data), width)]
    return "<\n" + "\n".join(lines) + "\n>"


def ps_string(text):
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def dejavu_subset(text):
    """DejaVu Sans cut to the glyphs of the text: the program bytes and its glyph order."""
    font = TTFont(DEJAVU)
    options = subset.Options()
    options.glyph_names = True
    options.notdef_outline = True
    options.hinting = False
    options.layout_features = []
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "FFTM"]
    sub = subset.Subsetter(options)
    sub.populate(text=text)
    sub.subset(font)
    out = io.BytesIO()
    font.save(out)
    data = out.getvalue()
    order = TTFont(io.BytesIO(data)).getGlyphOrder()
    cmap = font.getBestCmap()
    return data, order, cmap


def sfnts(data):
    # One string, of even length, as Type 42 programs are given.
    if len(data) % 2:
        data += b"\0"
    assert len(data) < 65535
    return "[" + hexstring(data) + "]"


def base35(embed):
    params = distiller_params("/EmbedAllFonts %s /EmbedBase14Fonts %s /SubsetFonts true" %
                              (("true", "true") if embed else ("false", "false")))
    body = ""
    for y, (font, text) in enumerate([("Times-Roman", "Times Roman text"), ("Helvetica", "Helvetica text"),
                                      ("Courier", "Courier text")]):
        body += "/%s findfont 24 scalefont setfont 20 %d moveto %s show\n" % (font, 150 - 50 * y, ps_string(text))
    return "%!PS\n" + params + PAGE + body + "showpage\n"


def type1_job():
    with open(os.path.join(URW, "C059-Roman.t1"), "rb") as f:
        program = f.read()
    marker = b"/FontName /C059-Roman"
    assert marker in program
    program = program.replace(marker, b"/FontName /JobSerif", 1)
    return ((("%!PS\n" + EMBED + PAGE).encode()) + program +
            b"\n/JobSerif findfont 28 scalefont setfont 20 120 moveto (Serif Quiz) show\n"
            b"/JobSerif findfont 14 scalefont setfont 20 60 moveto (the job's own Type 1) show\nshowpage\n")


TYPE42_TEXT = "Hello Type 42"
CID2_TEXT = "CID TrueType"


def type42_job():
    data, order, cmap = dejavu_subset(TYPE42_TEXT)
    charstrings = " ".join("/%s %d" % (name, gid) for gid, name in enumerate(order))
    return ("%!PS\n" + EMBED + PAGE +
            "/DejaVuSans << /FontType 42 /FontName /DejaVuSans /PaintType 0 /FontMatrix [1 0 0 1 0 0]\n"
            "/FontBBox [-0.2 -0.3 1.2 1.0] /Encoding StandardEncoding\n"
            "/CharStrings << " + charstrings + " >>\n/sfnts " + sfnts(data) + "\n>> definefont pop\n"
            "/DejaVuSans findfont 36 scalefont setfont 20 100 moveto " + ps_string(TYPE42_TEXT) + " show\nshowpage\n")


def cid2_job():
    data, order, cmap = dejavu_subset(CID2_TEXT)
    gids = [order.index(cmap[ord(ch)]) for ch in CID2_TEXT]
    codes = "<" + "".join("%04x" % g for g in gids) + ">"
    return ("%!PS\n" + EMBED + PAGE +
            "/DejaVuCID << /CIDFontType 2 /CIDFontName /DejaVuCID\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [-0.2 -0.3 1.2 1.0] /CIDCount %d /GDBytes 2\n"
            "/CIDMap %s\n"
            "/sfnts %s\n>> /CIDFont defineresource pop\n"
            "/DejaVuCIDH /Identity-H [/DejaVuCID] composefont pop\n"
            "/DejaVuCIDH findfont 36 scalefont setfont 20 100 moveto %s show\nshowpage\n"
            % (len(order), hexstring(b"".join(g.to_bytes(2, "big") for g in range(len(order)))), sfnts(data), codes))


def charstring(ops):
    """A Type 1 charstring (unencrypted, lenIV -1) of integer operands and operator codes."""
    out = bytearray()
    for item in ops:
        if isinstance(item, str):
            out += {"hsbw": b"\x0d", "rmoveto": b"\x15", "rlineto": b"\x05", "closepath": b"\x09",
                    "endchar": b"\x0e"}[item]
        elif -107 <= item <= 107:
            out.append(item + 139)
        elif 108 <= item <= 1131:
            v = item - 108
            out += bytes([247 + v // 256, v % 256])
        elif -1131 <= item <= -108:
            v = -item - 108
            out += bytes([251 + v // 256, v % 256])
        else:
            out += b"\xff" + item.to_bytes(4, "big", signed=True)
    return bytes(out)


def shape(points, width=700):
    ops = [0, width, "hsbw", points[0][0], points[0][1], "rmoveto"]
    x, y = points[0]
    for px, py in points[1:]:
        ops += [px - x, py - y, "rlineto"]
        x, y = px, py
    return charstring(ops + ["closepath", "endchar"])


# Glyphs of the CIDFontType 0 font: CID 0 (.notdef, empty), a square, a triangle, a bar.
CID0_GLYPHS = [charstring([0, 700, "hsbw", "endchar"]),
               shape([(100, 0), (600, 0), (600, 500), (100, 500)]),
               shape([(50, 0), (650, 0), (350, 600)]),
               shape([(300, -100), (400, -100), (400, 700), (300, 700)])]


def cid0_job():
    count = len(CID0_GLYPHS)
    cid_map = (count + 1) * 3  # FDBytes 1, GDBytes 2
    at = cid_map
    table = bytearray()
    for g in CID0_GLYPHS + [b""]:
        table += bytes([0]) + at.to_bytes(2, "big")
        at += len(g)
    data = bytes(table) + b"".join(CID0_GLYPHS)
    return ("%!PS\n" + EMBED + PAGE +
            "/JobShapes << /CIDFontType 0 /CIDFontName /JobShapes\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [0 -100 700 700] /CIDCount %d /CIDMapOffset 0 /FDBytes 1 /GDBytes 2\n"
            "/GlyphData %s\n"
            "/FDArray [ << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /PaintType 0\n"
            "/Private << /lenIV -1 /SubrMapOffset %d /SDBytes 2 /SubrCount 0 /BlueValues [] >> >> ] >> "
            "/CIDFont defineresource pop\n"
            "/JobShapesH /Identity-H [/JobShapes] composefont pop\n"
            "/JobShapesH findfont 40 scalefont setfont 20 100 moveto <00010002000300010003> show\nshowpage\n"
            % (count, hexstring(data), cid_map))


def type3_job():
    return ("%!PS\n" + PAGE +
            "/JobBoxes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 800 800]\n"
            "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /box put dup 66 /wedge put\n"
            "/CharProcs << /.notdef { } /box { 100 100 moveto 700 100 lineto 700 700 lineto 100 700 lineto closepath fill }\n"
            "/wedge { 100 100 moveto 700 100 lineto 400 700 lineto closepath fill } >>\n"
            "/BuildGlyph { 800 0 0 0 800 800 setcachedevice exch /CharProcs get exch get exec }\n"
            "/BuildChar { 1 index /Encoding get exch get 1 index /BuildGlyph get exec } >> definefont pop\n"
            "/JobBoxes findfont 40 scalefont setfont 20 100 moveto (ABBA) show\nshowpage\n")


JOBS = {
    "base35-by-name.ps": lambda: base35(False),
    "base35-embedded.ps": lambda: base35(True),
    "type1-embedded.ps": type1_job,
    "type42-dejavu.ps": type42_job,
    "cid2-dejavu.ps": cid2_job,
    "cid0-shapes.ps": cid0_job,
    "type3-boxes.ps": type3_job,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in JOBS.items():
        job = make()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(job if isinstance(job, bytes) else job.encode("latin-1"))


if __name__ == "__main__":
    main()
