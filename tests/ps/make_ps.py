#!/usr/bin/python3
# Writes the PostScript and EPS jobs the PostScript input's tests use:
#   make_ps.py <output folder>
#   make_ps.py --seeds <corpus folder>   the psinput fuzz target's seeds: a
#                                        flag byte (1 EPS, 2 UEL-terminated)
#                                        before a job
# Each job is small DSC PostScript whose DOCINFO pdfmark names the suite (the
# tool renders only suite files); facts.txt lists, a line a job, its file
# name, its page count and each page's size in points ("name pages w1xh1 ...").
# Jobs whose name begins with "case-" are not page fixtures: the tests use
# them for their own cases and list them in no facts line.
import os
import struct
import sys

SUITE = "Olvand PDF Output Test Suite"


def job(title, body, pages, with_docinfo=True):
    head = "%!PS-Adobe-3.0\n%%Title: " + SUITE + ": " + title + "\n%%Pages: " + str(pages) + "\n%%EndComments\n"
    if with_docinfo:
        head += "[ /Title (" + SUITE + ": " + title + ") /DOCINFO pdfmark\n"
    return head + body + "%%EOF\n"


def hexbytes(data):
    return "".join("%02x" % b for b in data)


def gray8(w, h):
    return bytes(((x * 255) // (w - 1) + (y * 64) // h) & 255 for y in range(h) for x in range(w))


def rgb8(w, h):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(((x * 255) // (w - 1), (y * 255) // (h - 1), 128))
    return bytes(out)


def cmyk8(w, h):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(((x * 255) // (w - 1), 0, (y * 255) // (h - 1), 0))
    return bytes(out)


def gray1(w, h):
    rows = bytearray()
    for y in range(h):
        row = 0
        bits = 0
        line = bytearray()
        for x in range(w):
            row = (row << 1) | (((x // 4) + (y // 4)) & 1)
            bits += 1
            if bits == 8:
                line.append(row)
                row = bits = 0
        if bits:
            line.append(row << (8 - bits))
        rows += line
    return bytes(rows)


PAGE_SIZE = "<< /PageSize [%d %d] >> setpagedevice\n"

JOBS = []

# Paths: every join, cap and a dash pattern, both fill rules.
JOBS.append(("paths", job("paths", PAGE_SIZE % (300, 300) + """
%%Page: 1 1
12 setlinewidth
0 1 2 { dup setlinejoin dup setlinecap
  dup 90 mul 30 add 40 moveto 40 0 rlineto -20 60 rlineto stroke } for
0 0 1 setrgbcolor 3 setlinewidth [12 4 2 4] 3 setdash 20 130 moveto 280 130 lineto stroke
[] 0 setdash
1 0 0 setrgbcolor
newpath 80 220 moveto 40 160 lineto 120 200 lineto 40 200 lineto 120 160 lineto closepath fill
0 0.6 0 setrgbcolor
newpath 220 220 moveto 180 160 lineto 260 200 lineto 180 200 lineto 260 160 lineto closepath eofill
0 setgray 4 setlinewidth 2 setlinejoin newpath 20 280 moveto 150 250 lineto 280 280 lineto stroke
showpage
""", 1), 1, [(300, 300)]))

# Clips, curves and gray levels.
JOBS.append(("clips", job("clips", PAGE_SIZE % (200, 200) + """
%%Page: 1 1
gsave newpath 100 100 80 0 360 arc clip
0 0.6 0 setrgbcolor 0 0 200 100 rectfill 0.9 0.7 0 setrgbcolor 0 100 200 100 rectfill grestore
gsave newpath 20 20 60 60 rectclip 0.3 setgray newpath 50 50 50 0 360 arc fill grestore
0 0 0 1 setcmykcolor 3 setlinewidth 20 20 moveto 60 180 140 -20 180 180 curveto stroke
showpage
""", 1), 1, [(200, 200)]))

# Text in base-35 fonts.
JOBS.append(("text", job("text", PAGE_SIZE % (360, 240) + """
%%Page: 1 1
/Times-Roman findfont 28 scalefont setfont 20 190 moveto (Times Roman text) show
/Helvetica-Bold findfont 24 scalefont setfont 0 0 0.8 setrgbcolor 20 140 moveto (Helvetica Bold) show
/Courier findfont 20 scalefont setfont 0.6 0 0 setrgbcolor 20 95 moveto (Courier 0123) show
/Palatino-Italic findfont 26 scalefont setfont 0 setgray 20 45 moveto (Palatino Italic) show
showpage
""", 1), 1, [(360, 240)]))

# Glyph outlines from charpath, filled, stroked and both; true changes
# nothing for a filled font (its stroke is not drawn twice as thick).
JOBS.append(("charpath", job("charpath", PAGE_SIZE % (300, 160) + """
%%Page: 1 1
/Helvetica-Bold findfont 48 scalefont setfont
0 0 0.8 setrgbcolor newpath 20 100 moveto (Fill) false charpath fill
0.8 0 0 setrgbcolor 2 setlinewidth newpath 150 100 moveto (Line) false charpath stroke
0 0.5 0 setrgbcolor newpath 20 30 moveto (Both) false charpath gsave fill grestore 0 setgray 1 setlinewidth stroke
0.5 0 0.5 setrgbcolor 1.5 setlinewidth newpath 160 30 moveto (True) true charpath stroke
showpage
""", 1), 1, [(300, 160)]))

# Composite fonts of every mapping the show operators decode, over base-35
# descendants, shown by show, ashow, cshow, xyshow and xshow of an encoded
# number string, and composite fonts over composite fonts.
COMPOSITE = PAGE_SIZE % (360, 190) + """%%Page: 1 1
/T0 { % name mapping extra-entries -> : Helvetica-Bold is font 0, Times-Italic font 1
  3 dict begin /extra exch def /mapping exch def
  << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType mapping /Encoding [0 1]
     /FDepVector [/Helvetica-Bold findfont /Times-Italic findfont] extra aload pop >>
  end definefont pop
} bind def
/M2 2 [] T0 /M3 3 [] T0 /M4 4 [] T0 /M5 5 [] T0 /M7 7 [] T0 /M8 8 [/ShiftOut 1 /ShiftIn 2] T0
/M6 6 [/SubsVector <010100>] T0
/M2 findfont 22 scalefont setfont 0 0 0.7 setrgbcolor
20 170 moveto <0041 0062 0043 0164 0065> show
20 140 moveto 3 0 <0041 0062 0043 0164 0065> ashow
20 110 moveto { pop pop 1 string dup 0 4 -1 roll put show 4 0 rmoveto } <0041 0062 0043 0164 0065> cshow
20 80 moveto <0041 0062 0043 0164 0065> [20 0 25 5 20 -5 25 0 20 0] xyshow
/M3 findfont 22 scalefont setfont 0.6 0 0 setrgbcolor 200 170 moveto <41 FF01 62 FF00 43 FF01 64> show
/M4 findfont 22 scalefont setfont 200 140 moveto <41 E2 43 E4> show
/M5 findfont 22 scalefont setfont 200 110 moveto <0041 00E2 0043 00E4> show
/M7 findfont 22 scalefont setfont 200 80 moveto <41 FF01 62 FF00 43> show
/M6 findfont 22 scalefont setfont 0 0.4 0 setrgbcolor 200 50 moveto <0041 0162 0043 0164> show
/M2 findfont 18 scalefont setfont 0.3 0.3 0.3 setrgbcolor
20 50 moveto <0041 0062 0143 0064> <9520 0004 0016 0012 0018 0014> xshow
% Nested: an 8/8 font over M2 and Courier, and a 1/7 font over it and Courier.
/N2 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 2 /Encoding [0 1]
  /FDepVector [/M2 findfont /Courier findfont] >> definefont pop
/N4 << /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 4 /Encoding [0 1]
  /FDepVector [/N2 findfont /Courier findfont] >> definefont pop
/N2 findfont 20 scalefont setfont 0.5 0.3 0 setrgbcolor 110 20 moveto <000041 0142 000163> show
/N4 findfont 20 scalefont setfont 0 0.3 0.6 setrgbcolor 200 20 moveto <00 00 41 C2 00 01 63> show
/M8 findfont [30 0 6 30 0 0] makefont setfont 0 setgray 20 20 moveto <41 01 62 02 43 01 64> show
showpage
"""
JOBS.append(("composite", job("composite", COMPOSITE, 1), 1, [(360, 190)]))

# A CIDFontType 1 font whose BuildGlyph draws each CID (a bar as high as the
# CID, a ring above it for odd CIDs), under Identity-H, shown by show and ashow.
JOBS.append(("cidfonttype1", job("cidfonttype1", PAGE_SIZE % (300, 150) + """%%Page: 1 1
/Bars << /CIDFontType 1 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>
  /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /CIDCount 256
  /BuildGlyph { exch pop 600 0 0 0 500 1000 setcachedevice
    dup 100 mul 0 0 500 4 -1 roll rectfill
    2 mod 1 eq { newpath 250 850 120 0 360 arc closepath 40 setlinewidth stroke } if } >>
/CIDFont defineresource pop
/BarsH /Identity-H [/Bars] composefont pop
/BarsH findfont 24 scalefont setfont 0 0 0.7 setrgbcolor 20 100 moveto <0001000200030004000500060007> show
0.6 0 0 setrgbcolor 20 30 moveto 6 0 <00070006000500040003> ashow
showpage
""", 1), 1, [(300, 150)]))

# A Type 42 font whose glyphs are in a GlyphDirectory, and a CIDFontType 2
# font of the same program under Identity-H: DejaVu Sans without its glyf
# and loca tables, the glyphs of "Glyph 42" in the directory.
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def glyph_directory_job():
    ttf = open(DEJAVU, "rb").read()
    count = struct.unpack(">H", ttf[4:6])[0]
    tables = {}
    for i in range(count):
        record = ttf[12 + 16 * i:28 + 16 * i]
        tables[record[:4].decode("latin-1")] = struct.unpack(">II", record[8:16])
    long_offsets = struct.unpack(">h", ttf[tables["head"][0] + 50:tables["head"][0] + 52])[0] == 1
    loca, glyf = tables["loca"][0], tables["glyf"][0]

    def glyph(g):
        if long_offsets:
            a, b = struct.unpack(">II", ttf[loca + 4 * g:loca + 4 * g + 8])
        else:
            a, b = (2 * x for x in struct.unpack(">HH", ttf[loca + 2 * g:loca + 2 * g + 4]))
        return ttf[glyf + a:glyf + b]
    # The tables a Type 42 program needs but glyf and loca, each a string of
    # its own (strings break at table boundaries), after the directory.
    keep = [t for t in ("cvt ", "fpgm", "head", "hhea", "hmtx", "maxp", "prep") if t in tables]
    datas = [ttf[tables[t][0]:tables[t][0] + tables[t][1]] for t in keep]
    offset = 12 + 16 * len(keep)
    directory = ttf[:4] + struct.pack(">HHHH", len(keep), 64, 2, len(keep) * 16 - 64)
    padded = []
    for t, data in zip(keep, datas):
        directory += t.encode("latin-1") + struct.pack(">III", 0, offset, len(data))
        data += b"\0" * (-len(data) % 4)
        padded.append(data)
        offset += len(data)
    strings = [directory] + padded
    # DejaVu's glyph indices of the text (its cmap, read by hand once): G l y p h space 4 2.
    text = {"G": 42, "l": 79, "y": 92, "p": 83, "h": 75, " ": 3, "4": 23, "2": 21}
    sfnts = "[" + " ".join("<" + hexbytes(part) + ">" for part in strings) + "]"
    entries = "0 <" + hexbytes(glyph(0)) + "> " + " ".join(
        "%d <%s>" % (g, hexbytes(glyph(g))) for g in sorted(set(text.values())))
    charstrings = " ".join("/%s %d" % (n, g) for n, g in (("G", 42), ("l", 79), ("y", 92), ("p", 83), ("h", 75),
                                                           ("space", 3), ("four", 23), ("two", 21)))
    body = PAGE_SIZE % (320, 160) + "%%Page: 1 1\n"
    body += "/NoGlyf " + sfnts + " def\n/Dir << " + entries + " >> def\n"
    body += ("/DVGD << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontBBox [0 0 1 1] "
             "/PaintType 0 /CharStrings << /.notdef 0 " + charstrings + " >> /sfnts NoGlyf /GlyphDirectory Dir >> "
             "definefont pop\n")
    body += "/DVGD findfont 36 scalefont setfont 0 0 0.6 setrgbcolor 20 100 moveto (Glyph 42) show\n"
    body += ("/DVCID << /CIDFontType 2 /CIDFontName /DVCID /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
             "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /CIDCount 100 /GDBytes 2 /CIDMap 0 "
             "/sfnts NoGlyf /GlyphDirectory Dir >> /CIDFont defineresource pop\n")
    body += ("/DVH /Identity-H [/DVCID] composefont 30 scalefont setfont 0.6 0 0 setrgbcolor 20 40 moveto <" +
             "".join("%04x" % text[c] for c in "Glyph 42") + "> show\nshowpage\n")
    return job("glyph directory", body, 1)


JOBS.append(("glyphdirectory", glyph_directory_job(), 1, [(320, 160)]))

# Images: 8-bit gray, RGB and CMYK.
images = PAGE_SIZE % (320, 240) + "%%Page: 1 1\n"
images += "gsave 10 130 translate 96 96 scale 32 32 8 [32 0 0 -32 0 32] <" + hexbytes(gray8(32, 32)) + "> image grestore\n"
images += ("gsave 222 130 translate 96 96 scale 16 16 8 [16 0 0 -16 0 16] <" + hexbytes(rgb8(16, 16)) +
           "> false 3 colorimage grestore\n")
images += ("gsave 10 20 translate 96 96 scale 16 16 8 [16 0 0 -16 0 16] <" + hexbytes(cmyk8(16, 16)) +
           "> false 4 colorimage grestore\n")
images += "showpage\n"
JOBS.append(("images", job("images", images, 1), 1, [(320, 240)]))

# An axial and a radial shading.
JOBS.append(("shadings", job("shadings", PAGE_SIZE % (300, 200) + """
%%Page: 1 1
<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [150 0 290 0]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0.5 1] /N 1 >> /Extend [true true] >>
gsave 150 110 140 80 rectclip shfill grestore
<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [220 55 0 220 55 45]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> /Extend [false true] >>
gsave 150 10 140 90 rectclip shfill grestore
showpage
""", 1), 1, [(300, 200)]))

# Several pages: sizes from setpagedevice, a copypage and a page on its own.
JOBS.append(("pages", job("pages", """
%%Page: 1 1
<< /PageSize [200 300] >> setpagedevice
0.2 setgray 10 10 180 280 rectfill showpage
%%Page: 2 2
<< /PageSize [400 200] >> setpagedevice
0 0 1 setrgbcolor 10 10 100 100 rectfill copypage
%%Page: 3 3
1 0 0 setrgbcolor 200 50 50 0 360 arc fill showpage
%%Page: 4 4
<< /PageSize [612 792] >> setpagedevice
0 0.5 0 setrgbcolor 100 100 moveto 500 700 lineto 8 setlinewidth stroke showpage
""", 4), 4, [(200, 300), (400, 200), (400, 200), (612, 792)]))

# EPS with a bounding box smaller than any page.
EPS_BODY = """%!PS-Adobe-3.0 EPSF-3.0
%%Title: """ + SUITE + """: eps
%%BoundingBox: 0 0 120 80
%%EndComments
[ /Title (""" + SUITE + """: eps) /DOCINFO pdfmark
0 0 1 setrgbcolor 10 10 100 60 rectfill
1 0 0 setrgbcolor 4 setlinewidth 0 0 moveto 120 80 lineto stroke
showpage
%%EOF
"""

# A coloured tiling pattern over two fills.
JOBS.append(("tiling", job("tiling", PAGE_SIZE % (150, 200) + """
%%Page: 1 1
<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20
   /PaintProc { pop 1 0 0 setrgbcolor 0 0 10 10 rectfill 0 0 1 setrgbcolor 10 10 10 10 rectfill } >>
matrix makepattern setpattern 10 10 130 90 rectfill
newpath 75 150 40 0 360 arc fill
showpage
""", 1), 1, [(150, 200)]))

# A 1-bit gray image and an image mask of the same samples.
masks = PAGE_SIZE % (220, 120) + "%%Page: 1 1\n"
masks += "gsave 10 10 translate 96 96 scale 32 32 1 [32 0 0 -32 0 32] <" + hexbytes(gray1(32, 32)) + "> image grestore\n"
masks += ("gsave 0.8 0 0.4 setrgbcolor 116 10 translate 96 96 scale 32 32 true [32 0 0 -32 0 32] <" +
          hexbytes(gray1(32, 32)) + "> imagemask grestore\n")
masks += "showpage\n"
JOBS.append(("masks", job("masks", masks, 1), 1, [(220, 120)]))

CASES = {}
CASES["case-no-docinfo.ps"] = job("no docinfo", PAGE_SIZE % (100, 100) + "0 setgray 10 10 50 50 rectfill showpage\n",
                                       1, with_docinfo=False)
CASES["case-eps.eps"] = EPS_BODY
# A DOS EPS header: the PostScript section then a preview section of bytes
# that are no PostScript at all.
preview = b"\x00\xff" * 64 + b" not postscript } } } (" + b"\x01" * 32
ps = EPS_BODY.encode()
header_len = 30
CASES["case-dos.eps"] = (struct.pack("<IIIIIIIH", 0xC6D3D0C5, header_len, len(ps), 0, 0, header_len + len(ps),
                                          len(preview), 0xFFFF) + ps + preview)
# A job followed by a UEL and bytes that would fail as PostScript.
CASES["case-uel.ps"] = (job("uel", PAGE_SIZE % (100, 100) + "0 0 1 setrgbcolor 10 10 50 50 rectfill showpage\n", 1)
                             .encode() + b"\x1b%-12345X@PJL ENTER LANGUAGE=PCL\n} } } 1 0 div\n")
# A job using a name only a prolog defines.
CASES["case-prolog.ps"] = job("prolog", PAGE_SIZE % (100, 100) + "prologfill showpage\n", 1)
# Jobs that reach for host files.
CASES["case-readfile.ps"] = job("readfile", "(%s) (r) file pop showpage\n", 1)
CASES["case-deletefile.ps"] = job("deletefile", "(%s) deletefile showpage\n", 1)
CASES["case-renamefile.ps"] = job("renamefile", "(%s) (%s.moved) renamefile showpage\n", 1)
CASES["case-run.ps"] = job("run", "(%s) run showpage\n", 1)
# An EPS whose box is away from the origin and finer in its hi-res comment,
# holding an embedded document whose box is not the page's.
CASES["case-eps-offset.eps"] = """%!PS-Adobe-3.0 EPSF-3.0
%%Title: """ + SUITE + """: eps offset
%%BoundingBox: 50 40 170 120
%%HiResBoundingBox: 50.000 40.000 170.000 120.000
%%EndComments
[ /Title (""" + SUITE + """: eps offset) /DOCINFO pdfmark
0 0 1 setrgbcolor 60 50 100 60 rectfill
1 0 0 setrgbcolor 4 setlinewidth 50 40 moveto 170 120 lineto stroke
%%BeginDocument: inner.eps
%%BoundingBox: 0 0 10 10
0 1 0 setrgbcolor 150 100 15 15 rectfill
%%EndDocument
showpage
%%EOF
"""
# A job that sets no page size.
CASES["case-no-pagesize.ps"] = job("no page size", "0 0 1 setrgbcolor 72 72 300 500 rectfill 0 setgray 1 0 0 0 "
                                   "setcmykcolor 300 600 moveto 500 700 lineto 8 setlinewidth stroke showpage\n", 1)
# A job that never ends.
CASES["case-loop.ps"] = job("loop", "{ 1 pop } loop\n", 1)


SEEDS = {"paths.ps": 0, "text.ps": 0, "composite.ps": 0, "cidfonttype1.ps": 0, "images.ps": 0, "shadings.ps": 0, "pages.ps": 0, "case-eps.eps": 1,
         "case-dos.eps": 1, "case-eps-offset.eps": 1, "case-uel.ps": 2, "masks.ps": 0, "tiling.ps": 0, "case-loop.ps": 0}


def seeds(out):
    os.makedirs(out, exist_ok=True)
    texts = {name + ".ps": text for name, text, _, _ in JOBS}
    texts.update(CASES)
    for name, flag in SEEDS.items():
        data = texts[name]
        data = data if isinstance(data, bytes) else data.encode()
        with open(os.path.join(out, name.replace(".", "-")), "wb") as f:
            f.write(bytes([flag]) + data)


def main():
    if sys.argv[1] == "--seeds":
        seeds(sys.argv[2])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    facts = []
    for name, text, pages, sizes in JOBS:
        with open(os.path.join(out, name + ".ps"), "w") as f:
            f.write(text)
        facts.append(name + ".ps " + str(pages) + " " + " ".join("%dx%d" % s for s in sizes))
    for name, data in CASES.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    with open(os.path.join(out, "facts.txt"), "w") as f:
        f.write("\n".join(facts) + "\n")


if __name__ == "__main__":
    main()
