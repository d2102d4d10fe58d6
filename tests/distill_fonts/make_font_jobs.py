#!/usr/bin/python3
"""Writes the PostScript jobs of the distiller's font tests into a folder.

Each job shows text in one kind of font: the base 35 fonts by name and
embedded, a Type 1 font the job defines, DejaVu Sans defined as a Type 42
font, CIDFontType 2 and CIDFontType 0 fonts through composefont, and a Type 3
font. The fonts are read where Debian installs them (fonts-urw-base35,
fonts-dejavu-core, fonts-wqy-microhei); the TrueType programs are cut to the
glyphs shown with fontTools (python3-fonttools), so each sfnts string stays
under 64 KiB, except in the jobs that read whole fonts with
definesfntfontset.

Beside the jobs, each CIDFontType 2 font is described for the outline
checks: NAME.source holds the path of the sfnt data the job gives the font
(the font's face of it, when a collection) and the path of its CID map (two
bytes a CID, the glyph index), or "identity" when the CID is the glyph index.
Each CIDFontType 0 font of shapes has NAME.cidoutlines: a line a CID, its
CID, its width and the points of its one closed contour ("x,y" each).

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

# The folder the jobs are written to, and the CIDFontType 2 fonts they define: CIDFontName ->
# (sfnt bytes or a path, CID map bytes or None for identity).
FOLDER = "."
CID_SOURCES = {}


def cid_source(name, sfnt, cid_map):
    CID_SOURCES[name] = (sfnt, cid_map)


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
            b"/JobSerif findfont 14 scalefont setfont 20 60 moveto (the job's own Type 1) show\n"
            # An accented glyph the encoding lacks, by name, and the fi ligature at its standard code.
            b"20 30 moveto (caf) show /eacute glyphshow ( \\256nd) show\nshowpage\n")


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
    cid_source("DejaVuCID", data, None)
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


# The outline and width each charstring shape() made draws, by its bytes.
SHAPES = {}
# The CIDFontType 0 fonts the jobs define: CIDFontName -> {CID: (width, points)} of their shapes.
CID_OUTLINES = {}


def shape(points, width=700):
    ops = [0, width, "hsbw", points[0][0], points[0][1], "rmoveto"]
    x, y = points[0]
    for px, py in points[1:]:
        ops += [px - x, py - y, "rlineto"]
        x, y = px, py
    program = charstring(ops + ["closepath", "endchar"])
    SHAPES[program] = (width, points)
    return program


def cid_outlines(name, glyphs):
    CID_OUTLINES[name] = {cid: SHAPES[g] for cid, g in enumerate(glyphs) if g in SHAPES}


# Glyphs of the CIDFontType 0 font: CID 0 (.notdef, empty), a square, a triangle, a bar.
CID0_GLYPHS = [charstring([0, 700, "hsbw", "endchar"]),
               shape([(100, 0), (600, 0), (600, 500), (100, 500)]),
               shape([(50, 0), (650, 0), (350, 600)]),
               shape([(300, -100), (400, -100), (400, 700), (300, 700)])]


def cid0_job():
    count = len(CID0_GLYPHS)
    cid_outlines("JobShapes", CID0_GLYPHS)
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


def cid0_font(name, glyphs):
    """A CIDFontType 0 font of Type 1 charstrings (CID i is glyphs[i]) defined as a CIDFont resource."""
    cid_outlines(name, glyphs)
    count = len(glyphs)
    cid_map = (count + 1) * 3  # FDBytes 1, GDBytes 2
    at = cid_map
    table = bytearray()
    for g in glyphs + [b""]:
        table += bytes([0]) + at.to_bytes(2, "big")
        at += len(g)
    data = bytes(table) + b"".join(glyphs)
    return ("/%s << /CIDFontType 0 /CIDFontName /%s\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [0 -100 700 700] /CIDCount %d /CIDMapOffset 0 /FDBytes 1 /GDBytes 2\n"
            "/GlyphData %s\n"
            "/FDArray [ << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /PaintType 0\n"
            "/Private << /lenIV -1 /SubrMapOffset %d /SDBytes 2 /SubrCount 0 /BlueValues [] >> >> ] >> "
            "/CIDFont defineresource pop\n" % (name, name, count, hexstring(data), cid_map))


def type1_font(name, glyphs):
    """A Type 1 font of unencrypted charstrings (lenIV -1) for the letters A, B, C ... in order."""
    names = [chr(ord("A") + k) for k in range(len(glyphs))]
    charstrings = "".join("/%s %s\n" % (n, hexstring(g, 200)) for n, g in zip(names, glyphs))
    encoding = "".join("dup %d /%s put " % (ord(n), n) for n in names)
    return ("/%s << /FontType 1 /FontName /%s /PaintType 0 /FontMatrix [0.001 0 0 0.001 0 0]\n"
            "/FontBBox [-400 -100 700 700] /Encoding 256 array 0 1 255 { 1 index exch /.notdef put } for %s\n"
            "/Private << /lenIV -1 /BlueValues [] /Subrs [] >>\n"
            "/CharStrings << /.notdef %s\n%s>> >> definefont pop\n"
            % (name, name, encoding, hexstring(charstring([0, 500, "hsbw", "endchar"])), charstrings))


# Glyphs that move the pen back: B's width is -300 (its mark left of its origin).
BACK_GLYPHS = [shape([(100, 0), (600, 0), (600, 500), (100, 500)]),
               shape([(-250, 0), (-50, 0), (-50, 200), (-250, 200)], width=-300),
               shape([(50, 0), (650, 0), (350, 600)])]


def negative_widths_job():
    # A Type 1 font, a Type 0 font over two CIDFonts (a CMap of its own, usefont) and a Type 3 font,
    # each with a glyph of negative width: the text after it starts further left.
    cmap = ("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
            "/CMapName /BackTwo def /CMapType 1 def\n"
            "1 begincodespacerange <00> <FF> endcodespacerange\n"
            "1 begincidrange <41> <43> 1 endcidrange\n"
            "1 usefont 1 begincidrange <61> <63> 1 endcidrange\n"
            "endcmap CMapName currentdict /CMap defineresource pop end end\n")
    t3 = ("/BackBoxes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [-300 0 800 800]\n"
          "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /box put dup 66 /back put\n"
          "/CharProcs << /.notdef { 0 0 setcharwidth } /box { 800 0 setcharwidth 100 100 moveto 700 100 lineto "
          "700 700 lineto 100 700 lineto closepath fill }\n"
          "/back { -300 0 setcharwidth -250 0 moveto -50 0 lineto -50 300 lineto closepath fill } >>\n"
          "/BuildGlyph { exch /CharProcs get exch get exec }\n"
          "/BuildChar { 1 index /Encoding get exch get 1 index /BuildGlyph get exec } >> definefont pop\n")
    return ("%!PS\n" + EMBED + PAGE + type1_font("BackRoman", BACK_GLYPHS) +
            cid0_font("BackShapes", [CID0_GLYPHS[0]] + BACK_GLYPHS) +
            cid0_font("BackShapes2", [CID0_GLYPHS[0]] + CID0_GLYPHS[1:]) + cmap +
            "/BackTwoFont /BackTwo [/BackShapes /BackShapes2] composefont pop\n" + t3 +
            "/BackRoman findfont 30 scalefont setfont 20 150 moveto (ABCABB) show (CA) show\n"
            "/BackTwoFont findfont 30 scalefont setfont 20 100 moveto (ABaBcAb) show (C) show\n"
            "/BackBoxes findfont 30 scalefont setfont 20 40 moveto (ABABB) show (A) show\nshowpage\n")


def type3_job():
    return ("%!PS\n" + PAGE +
            "/JobBoxes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 800 800]\n"
            "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /box put dup 66 /wedge put\n"
            "/CharProcs << /.notdef { } /box { 100 100 moveto 700 100 lineto 700 700 lineto 100 700 lineto closepath fill }\n"
            "/wedge { 100 100 moveto 700 100 lineto 400 700 lineto closepath fill } >>\n"
            "/BuildGlyph { 800 0 0 0 800 800 setcachedevice exch /CharProcs get exch get exec }\n"
            "/BuildChar { 1 index /Encoding get exch get 1 index /BuildGlyph get exec } >> definefont pop\n"
            "/JobBoxes findfont 40 scalefont setfont 20 100 moveto (ABBA) show\nshowpage\n")


# Glyph procedures of the CIDFontType 1 font, by CID: CID 0 nothing, a square, a wedge and a bar
# declaring their metrics with setcachedevice, a box with setcharwidth, a glyph that shows a
# letter of Helvetica and a wedge with vertical metrics (setcachedevice2).
CID1_BUILD = ("{ exch pop\n"
              "dup 6 eq { pop 700 0 0 0 700 600 0 -700 350 800 setcachedevice2\n"
              "50 0 moveto 650 0 lineto 350 600 lineto closepath fill } {\n"
              "dup 4 eq { pop 500 0 setcharwidth 0 0 moveto 400 0 rlineto 0 400 rlineto closepath fill } {\n"
              "dup 5 eq { pop 600 0 0 0 600 600 setcachedevice /Helvetica findfont 800 scalefont setfont\n"
              "0 0 moveto (x) show } {\n"
              "dup 0 eq { pop 0 0 0 0 0 0 setcachedevice } {\n"
              "700 0 0 -100 700 700 setcachedevice\n"
              "dup 1 eq { 100 0 moveto 600 0 lineto 600 500 lineto 100 500 lineto closepath fill } if\n"
              "dup 2 eq { 50 0 moveto 650 0 lineto 350 600 lineto closepath fill } if\n"
              "3 eq { 300 -100 moveto 400 -100 lineto 400 700 lineto 300 700 lineto closepath fill } if\n"
              "} ifelse } ifelse } ifelse } ifelse }")


def cid1_job():
    # Shown by the show operators, vertically, in a form, inside a Type 3 glyph and as a charpath.
    return ("%!PS\n" + EMBED + "<< /PageSize [400 300] >> setpagedevice\n"
            "/JobProcs << /CIDFontType 1 /CIDFontName /JobProcs\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 -100 700 700] /CIDCount 7\n"
            "/BuildGlyph " + CID1_BUILD + " >> /CIDFont defineresource pop\n"
            "/JobProcsH /Identity-H [/JobProcs] composefont pop\n"
            "/JobProcsV /Identity-V [/JobProcs] composefont pop\n"
            "/JobProcsV findfont 20 scalefont setfont 330 290 moveto <0006000600010006> show\n"
            "/JobProcsH findfont 30 scalefont setfont\n"
            "20 260 moveto <00010002000300010003> show\n"
            "20 220 moveto 10 0 <000100020001> ashow\n"
            "20 180 moveto <000100020003> [40 0 30 0 20 0] xyshow\n"
            "20 140 moveto <00040005000400050001> show\n"
            "0.5 setgray 20 100 moveto 5 0 2 0 0 <000200030002> awidthshow 0 setgray\n"
            "gsave 250 60 translate 30 rotate 0 0 moveto <0001000200030009> show grestore\n"
            "/JobPlaced << /FormType 1 /BBox [0 0 200 60] /Matrix [1 0 0 1 0 0] /PaintProc { pop\n"
            "/JobProcsH findfont 20 scalefont setfont 10 10 moveto <000300020001> show } >> def\n"
            "gsave 220 220 translate JobPlaced execform grestore gsave 220 160 translate JobPlaced execform grestore\n"
            "/JobBox << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]\n"
            "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /a put\n"
            "/BuildChar { pop pop 1000 0 0 0 1000 1000 setcachedevice /JobProcsH findfont 500 scalefont setfont\n"
            "0 100 moveto <00010002> show 0 0 moveto 1000 0 rlineto 0 50 rlineto -1000 0 rlineto closepath fill }\n"
            ">> definefont pop /JobBox findfont 40 scalefont setfont 20 40 moveto (AA) show\n"
            "/JobProcsH findfont 40 scalefont setfont 120 20 moveto <000100020003> true charpath 1 setlinewidth stroke\n"
            "showpage\n")


MIXED_TEXT = "Mixed text here"


def cid_mixed_job():
    # One Type 0 font over a CIDFontType 2 font (DejaVu Sans, letters by cidchar) and the CIDFontType 1
    # font of procedures (bytes 1 to 6), in both FDepVector orders: the letters stay text, the
    # procedures are painted where they are shown, between them, by show, ashow and xshow.
    data, order, cmap = dejavu_subset(MIXED_TEXT)
    letters = sorted(set(MIXED_TEXT))
    chars = "".join("<%02x> %d\n" % (ord(ch), order.index(cmap[ord(ch)])) for ch in letters)
    # The text of each CID, for the ToUnicode map (FontInfo's GlyphNames2Unicode, keyed by CID).
    unicode = " ".join("%d <%04x>" % (order.index(cmap[ord(ch)]), ord(ch)) for ch in letters)

    def mixed_cmap(name, text_font):
        proc_font = 1 - text_font
        return ("/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
                "/CMapName /%s def /CMapType 1 def\n"
                "1 begincodespacerange <00> <FF> endcodespacerange\n"
                "%d usefont %d begincidchar\n%sendcidchar\n"
                "%d usefont 1 begincidrange <01> <06> 1 endcidrange\n"
                "endcmap CMapName currentdict /CMap defineresource pop end end\n"
                % (name, text_font, len(letters), chars, proc_font))
    shown = "(Mixed\001text\002\003here)"
    cid_source("DejaVuMix", data, None)
    return ("%!PS\n" + EMBED + "<< /PageSize [400 300] >> setpagedevice\n"
            "/DejaVuMix << /CIDFontType 2 /CIDFontName /DejaVuMix\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [-0.2 -0.3 1.2 1.0] /CIDCount %d /GDBytes 2\n"
            "/FontInfo << /GlyphNames2Unicode << %s >> >>\n"
            "/CIDMap %s\n/sfnts %s\n>> /CIDFont defineresource pop\n"
            % (len(order), unicode, hexstring(b"".join(g.to_bytes(2, "big") for g in range(len(order)))), sfnts(data)) +
            "/JobProcs << /CIDFontType 1 /CIDFontName /JobProcs\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 -100 700 700] /CIDCount 7\n"
            "/BuildGlyph " + CID1_BUILD + " >> /CIDFont defineresource pop\n" +
            mixed_cmap("MixTextFirst", 0) + mixed_cmap("MixProcsFirst", 1) +
            "/MixA /MixTextFirst [/DejaVuMix /JobProcs] composefont pop\n"
            "/MixB /MixProcsFirst [/JobProcs /DejaVuMix] composefont pop\n"
            "/MixA findfont 24 scalefont setfont 20 260 moveto " + shown + " show\n"
            "/MixB findfont 24 scalefont setfont 20 220 moveto " + shown + " show\n"
            "/MixA findfont 24 scalefont setfont 20 180 moveto 3 0 " + shown + " ashow\n"
            "/MixB findfont 24 scalefont setfont 20 140 moveto (\001Mixed\002) show\n"
            "/MixA findfont 24 scalefont setfont 20 100 moveto (te\001xt) [20 0 30 0 40 0 30 0 20 0] xyshow\n"
            "/MixA findfont 24 scalefont setfont 20 60 moveto (\004\005\004) show (here) show\n"
            "showpage\n")


UNIJIS = "/usr/share/poppler/cMap/Adobe-Japan1/UniJIS-UCS2-H"
WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
JAPAN1_TEXT = "日本語のテキスト"


def unijis_cids(text):
    """The Adobe-Japan1 CID UniJIS-UCS2-H gives each character of the text (poppler-data's CMap)."""
    wanted = {ord(ch) for ch in text}
    found = {}
    block = None
    with open(UNIJIS, encoding="latin-1") as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and words[1] in ("begincidrange", "begincidchar"):
                block = words[1]
            elif words and words[0] in ("endcidrange", "endcidchar"):
                block = None
            elif block == "begincidrange" and len(words) == 3:
                first, last, cid = int(words[0][1:-1], 16), int(words[1][1:-1], 16), int(words[2])
                for u in wanted:
                    if first <= u <= last:
                        found[u] = cid + u - first
            elif block == "begincidchar" and len(words) == 2:
                u = int(words[0][1:-1], 16)
                if u in wanted:
                    found[u] = int(words[1])
    return [found[ord(ch)] for ch in text]


def unijis_job(embed):
    # WenQuanYi Micro Hei (the collection's first font, cut to the text's glyphs) as a CIDFontType 2 font
    # of Adobe-Japan1 CIDs, under the predefined UniJIS-UCS2-H through composefont: UCS-2 codes. A CID
    # font of a known collection is embedded when EmbedDiskBasedCidFonts asks for it.
    font = TTFont(WQY, fontNumber=0)
    options = subset.Options()
    options.glyph_names = True
    options.notdef_outline = True
    options.hinting = False
    options.layout_features = []
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "FFTM", "EBDT", "EBLC", "EBSC"]
    sub = subset.Subsetter(options)
    sub.populate(text=JAPAN1_TEXT)
    sub.subset(font)
    out = io.BytesIO()
    font.save(out)
    data = out.getvalue()
    order = TTFont(io.BytesIO(data)).getGlyphOrder()
    cmap = font.getBestCmap()
    cids = unijis_cids(JAPAN1_TEXT)
    count = max(cids) + 1
    cid_map = bytearray(2 * count)
    for ch, cid in zip(JAPAN1_TEXT, cids):
        cid_map[2 * cid:2 * cid + 2] = order.index(cmap[ord(ch)]).to_bytes(2, "big")
    codes = "<" + "".join("%04x" % ord(ch) for ch in JAPAN1_TEXT) + ">"
    cid_source("WqyJapan", data, bytes(cid_map))
    params = distiller_params("/EmbedAllFonts true /SubsetFonts true /EmbedDiskBasedCidFonts %s" %
                              ("true" if embed else "false"))
    return ("%!PS\n" + params + PAGE +
            "/WqyJapan << /CIDFontType 2 /CIDFontName /WqyJapan\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [-0.1 -0.2 1.1 1.0] /CIDCount %d /GDBytes 2\n"
            "/CIDMap %s\n/sfnts %s\n>> /CIDFont defineresource pop\n"
            "/WqyJapan-UniJIS /UniJIS-UCS2-H [/WqyJapan] composefont pop\n"
            "/WqyJapan-UniJIS findfont 36 scalefont setfont 20 100 moveto %s show\nshowpage\n"
            % (count, hexstring(bytes(cid_map)), sfnts(data), codes))


def face_of(path, index):
    """One face of a font collection as a standalone sfnt: its table directory and its tables, copied."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"ttcf":
        return data
    at = int.from_bytes(data[12 + 4 * index:16 + 4 * index], "big")
    tables = int.from_bytes(data[at + 4:at + 6], "big")
    head = bytearray(data[at:at + 12 + 16 * tables])
    body = bytearray()
    for t in range(tables):
        entry = 12 + 16 * t
        offset = int.from_bytes(head[entry + 8:entry + 12], "big")
        length = int.from_bytes(head[entry + 12:entry + 16], "big")
        head[entry + 8:entry + 12] = (len(head) + len(body)).to_bytes(4, "big")
        body += data[offset:offset + length] + bytes(-length % 4)
    return bytes(head + body)


def hexstrings(data, chunk=65534):
    return "[" + "\n".join(hexstring(data[k:k + chunk]) for k in range(0, len(data), chunk)) + "]"


# Accented letters, composite glyphs of DejaVu Sans; Chinese characters of WenQuanYi Micro Hei, several
# of them composite glyphs too.
SFNTSET_DEJAVU_TEXT = "Cr\u00e8me br\u00fbl\u00e9e fa\u00e7on \u00c5ngstr\u00f6m"
SFNTSET_WQY_TEXT = "\u4e2d\u6587\u5b57\u4f53\u6d4b\u8bd5\u7e41\u9ad4"


def sfntfontset_job(path, index, text, size, rom_name=None):
    # A whole font as the CIDFontType 2 font definesfntfontset makes of the face (CID = glyph index),
    # shown through composefont with Identity-H. The job reads the font from the interpreter's ROM
    # file when it has one there, else from the job's own data (a reusable stream); gs, which lacks
    # the operator, reads the face into sfnts strings under an identity CIDMap.
    font = TTFont(path, fontNumber=index)
    order = font.getGlyphOrder()
    cmap = font.getBestCmap()
    name = font["name"].getDebugName(6)
    codes = "<" + "".join("%04x" % order.index(cmap[ord(ch)]) for ch in text) + ">"
    # The text of each CID shown, for the ToUnicode map (GlyphNames2Unicode, keyed by CID).
    unicode = " ".join("%d <%04x>" % (order.index(cmap[ord(ch)]), ord(ch)) for ch in sorted(set(text)))
    cid_source(name, path, None)
    identity = b"".join(g.to_bytes(2, "big") for g in range(len(order)))
    if rom_name:
        face = os.path.join(FOLDER, name + ".face.ttf")
        with open(face, "wb") as f:
            f.write(face_of(path, index))
        data, gs_data = "", "/FontData (%s) (r) file def\n" % face
        source = "(%s) (r) file /Index %d" % (rom_name, index)
    else:
        data = ("/FontData currentfile /ASCIIHexDecode filter /ReusableStreamDecode filter\n" +
                hexstring(face_of(path, index))[2:] + "\ndef\n")
        gs_data, source = "", "FontData"
    return ("%!PS\n" + EMBED + PAGE + data +
            "/definesfntfontset where { pop\n"
            "<< /DataSource " + source + " /CIDFont true /FontInfo << /GlyphNames2Unicode << " + unicode +
            " >> >> >>\ndefinesfntfontset 0 get } {\n" + gs_data +
            "/%s << /CIDFontType 2 /CIDFontName /%s\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>\n"
            "/FontMatrix [1 0 0 1 0 0] /FontBBox [-0.2 -0.3 1.2 1.0] /CIDCount %d /GDBytes 2\n"
            "/CIDMap %s\n"
            "/sfnts [ { FontData 65534 string readstring not { dup length 0 eq { pop } if exit } if } loop ]\n"
            ">> /CIDFont defineresource } ifelse\n"
            "/Whole exch def /WholeH /Identity-H [Whole] composefont pop\n"
            "/WholeH findfont %d scalefont setfont 20 100 moveto %s show\nshowpage\n"
            % (name, name, len(order), hexstrings(identity), size, codes))


def fmap_types_job():
    # Type 0 fonts that choose their descendant by the codes (FMapTypes 2 to 6 and 8) over two base fonts.
    make = ("/mk { 3 dict begin /extra exch def /ft exch def /nm exch def\n"
            "nm << /FontType 0 /FMapType ft /FontMatrix [1 0 0 1 0 0] /Encoding [0 1]\n"
            "/FDepVector [/Times-Roman findfont /Helvetica-Bold findfont] extra { } forall >> definefont pop end } def\n")
    fonts = ("/F2 2 << >> mk /F4 4 << >> mk /F5 5 << >> mk /F3 3 << /EscChar 255 >> mk\n"
             "/F6 6 << /SubsVector <01 60 a0> >> mk /F8 8 << /ShiftIn 15 /ShiftOut 14 >> mk\n")
    shows = [("F2", "<00410042014101420043>"), ("F4", "<41c2c3444546>"), ("F5", "<004100420 0c10042>".replace(" ", "")),
             ("F3", "<4142ff0143ff004445>"), ("F6", "<41424344c1c24546>"), ("F8", "<41420e43440f4546>")]
    body = "".join("/%s findfont 24 scalefont setfont 20 %d moveto %s show\n" % (f, 270 - 45 * k, t)
                   for k, (f, t) in enumerate(shows))
    return "%!PS\n" + EMBED + "<< /PageSize [400 300] >> setpagedevice\n" + make + fonts + body + "showpage\n"


def fmap9_job():
    # A CMap of its own maps the letters A to C onto CIDs 1 to 3 of the CIDFontType 0 font; the Type 0
    # font over it is defined by definefont with FMapType 9 (no composefont).
    shapes = cid0_job()
    definitions = shapes[:shapes.index("/JobShapesH")]
    return (definitions +
            "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
            "/CMapName /JobLetters def /CMapType 1 def\n"
            "1 begincodespacerange <00> <FF> endcodespacerange\n"
            "1 begincidrange <41> <43> 1 endcidrange\n"
            "endcmap CMapName currentdict /CMap defineresource pop end end\n"
            "/JobLettersFont << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0]\n"
            "/FDepVector [/JobShapes /CIDFont findresource] /CMap /JobLetters /CMap findresource >> definefont pop\n"
            "/JobLettersFont findfont 40 scalefont setfont 20 100 moveto (ABCAC) show\nshowpage\n")


JOBS = {
    "base35-by-name.ps": lambda: base35(False),
    "base35-embedded.ps": lambda: base35(True),
    "type1-embedded.ps": type1_job,
    "type42-dejavu.ps": type42_job,
    "cid2-dejavu.ps": cid2_job,
    "cid0-shapes.ps": cid0_job,
    "type3-boxes.ps": type3_job,
    "cid1-procedures.ps": cid1_job,
    "cid-mixed.ps": cid_mixed_job,
    "cid2-unijis.ps": lambda: unijis_job(False),
    "cid2-unijis-embedded.ps": lambda: unijis_job(True),
    "fmap-types.ps": fmap_types_job,
    "fmap9-cmap.ps": fmap9_job,
    "negative-widths.ps": negative_widths_job,
    "cid2-sfntset-dejavu.ps": lambda: sfntfontset_job(DEJAVU, 0, SFNTSET_DEJAVU_TEXT, 24),
    # The interpreter's ROM holds WenQuanYi Micro Hei (the PDF reader's CJK face) under this name.
    "cid2-sfntset-wqy.ps": lambda: sfntfontset_job(WQY, 0, SFNTSET_WQY_TEXT, 36, "%ttfont%n019002g_V8_1.ttf"),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    global FOLDER
    folder = FOLDER = os.path.abspath(sys.argv[1])
    os.makedirs(folder, exist_ok=True)
    for name, make in JOBS.items():
        job = make()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(job if isinstance(job, bytes) else job.encode("latin-1"))
    for name, shapes in CID_OUTLINES.items():
        with open(os.path.join(folder, name + ".cidoutlines"), "w") as f:
            for cid, (width, points) in sorted(shapes.items()):
                f.write("%d %d %s\n" % (cid, width, " ".join("%d,%d" % p for p in points)))
    for name, (sfnt, cid_map) in CID_SOURCES.items():
        base = os.path.join(folder, name)
        if isinstance(sfnt, bytes):
            with open(base + ".ttf", "wb") as f:
                f.write(sfnt)
            sfnt = base + ".ttf"
        if cid_map is not None:
            with open(base + ".cidmap", "wb") as f:
                f.write(cid_map)
        with open(base + ".source", "w") as f:
            f.write("%s\n%s\n" % (sfnt, "identity" if cid_map is None else base + ".cidmap"))


if __name__ == "__main__":
    main()
