#!/usr/bin/python3
# Writes the PostScript jobs the distiller's end-to-end test distils:
#   make_dist_ps.py <output folder>
# Vector pages only: paths with every join, cap and dash, both fill rules,
# clips, gsave nesting, colours of every family the distiller writes, several
# pages and page sizes, and DSC orientation comments. facts.txt lists, a line
# a job, its file name and page count.
import os
import sys


def job(title, body, pages, comments=""):
    return ("%!PS-Adobe-3.0\n%%Title: " + title + "\n%%Pages: " + str(pages) + "\n" + comments +
            "%%EndComments\n" + body + "%%EOF\n")


JOBS = []

# Every join with every cap, dashes with offsets, both fill rules.
strokes = []
for join in range(3):
    for cap in range(3):
        y = 40 + join * 60 + cap * 18
        strokes.append("%d setlinejoin %d setlinecap newpath 20 %d moveto 60 %d lineto 100 %d lineto stroke" %
                       (join, cap, y, y + 14, y))
dashes = []
for n, (pattern, offset) in enumerate([("[12 4]", 0), ("[12 4 2 4]", 3), ("[1 3]", 0), ("[20]", 10), ("[]", 0)]):
    y = 40 + n * 30
    dashes.append("%s %d setdash newpath 130 %d moveto 280 %d lineto 200 %d 20 0 180 arc stroke" %
                  (pattern, offset, y, y, y + 10))
STAR = "newpath 150 260 moveto 110 140 lineto 210 215 lineto 90 215 lineto 190 140 lineto closepath"
JOBS.append(("paths", job("paths", """
%%Page: 1 1
<< /PageSize [300 300] >> setpagedevice
0 setgray 6 setlinewidth 4 setmiterlimit
""" + "\n".join(strokes) + """
0 0 0.6 setrgbcolor 2 setlinewidth
""" + "\n".join(dashes) + """
[] 0 setdash showpage
%%Page: 2 2
<< /PageSize [300 300] >> setpagedevice
0.7 0.1 0.1 setrgbcolor """ + STAR + """ fill
gsave 0 150 translate 0.1 0.5 0.1 setrgbcolor """ + STAR + """ eofill grestore
gsave 150 0 translate 0.3 setgray """ + STAR + """ gsave fill grestore 0 0 1 setrgbcolor 3 setlinewidth stroke grestore
gsave 150 150 translate 1 0 1 setrgbcolor """ + STAR + """ gsave eofill grestore 0 setgray 1 setlinewidth stroke grestore
20 20 moveto 60 120 100 -40 140 60 curveto 0 0 1 0 setcmykcolor 4 setlinewidth stroke
showpage
""", 2)))

# Clips of both rules inside nested gsaves, an initclip inside them, and
# colours changed at every level.
JOBS.append(("clips", job("clips", """
%%Page: 1 1
<< /PageSize [300 300] >> setpagedevice
gsave
  20 20 260 260 rectclip 0.9 setgray 0 0 300 300 rectfill
  gsave
    newpath 150 150 110 0 360 arc clip newpath 0.2 0.4 0.8 setrgbcolor 0 0 300 300 rectfill
    gsave
      newpath 60 60 moveto 240 60 lineto 240 240 lineto 60 240 lineto closepath
      90 90 moveto 90 210 lineto 210 210 lineto 210 90 lineto closepath eoclip newpath
      0.8 0.3 0.1 setrgbcolor 0 0 300 300 rectfill
      gsave
        30 rotate 0 0 0 1 setcmykcolor 3 setlinewidth
        150 0 moveto 150 300 lineto stroke
        gsave
          initclip 0 1 0 0 setcmykcolor 10 10 30 30 rectfill
          gsave 0.5 setgray 250 250 40 40 rectfill grestore
        grestore
        100 100 40 40 rectfill
      grestore
    grestore
    0 setgray 140 140 20 20 rectfill
  grestore
  0 0.6 0 setrgbcolor 0 0 40 300 rectfill
grestore
1 0 0 setrgbcolor 280 0 20 20 rectfill
showpage
""", 1)))

# Colours of every family: device spaces, Separation, DeviceN of process inks,
# Indexed with a string and a procedure lookup, CIE-based spaces and tiling
# patterns, coloured and uncoloured.
CIEABC = ("[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /MatrixLMN [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 "
          "0.1805 0.0722 0.9505] /DecodeLMN [{2.2 exp} bind dup dup] >>]")
CIEA = "[/CIEBasedA << /WhitePoint [0.9505 1 1.089] /MatrixA [0.9505 1 1.089] /DecodeA {1.8 exp} bind >>]"
JOBS.append(("colours", job("colours", """
%%Page: 1 1
<< /PageSize [320 320] >> setpagedevice
/sq { 50 50 rectfill } def
0.4 setgray 10 260 sq
0.9 0.5 0.1 setrgbcolor 70 260 sq
0.1 0.7 0.2 0.1 setcmykcolor 130 260 sq
[/Separation /Spot /DeviceCMYK {dup 0.3 mul exch dup 0.9 mul exch 0 exch 0.1 mul}] setcolorspace
0.8 setcolor 190 260 sq 0.3 setcolor 250 260 sq
[/DeviceN [/Magenta /Black] /DeviceCMYK {0 3 1 roll 0 exch}] setcolorspace
0.9 0.2 setcolor 10 200 sq 0.1 0.7 setcolor 70 200 sq
[/DeviceN [/Cyan /Yellow] /DeviceCMYK {0 exch 0}] setcolorspace
0.5 0.5 setcolor 130 200 sq
[/Indexed /DeviceRGB 2 <FF0000 00FF00 2040C0>] setcolorspace
0 setcolor 190 200 sq 2 setcolor 250 200 sq
[/Indexed /DeviceCMYK 1 {0.5 mul 0 exch 0.3 0}] setcolorspace 1 setcolor 10 140 sq
""" + CIEABC + """ setcolorspace 0.8 0.4 0.2 setcolor 70 140 sq
""" + CIEA + """ setcolorspace 0.6 setcolor 130 140 sq
<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10
   /PaintProc { pop 1 0 0 setrgbcolor 0 0 5 5 rectfill 0 0 1 setrgbcolor 5 5 5 5 rectfill } >>
matrix makepattern /Pattern setcolorspace setcolor 190 140 110 50 rectfill
<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10
   /PaintProc { pop 0 0 6 6 rectfill } >>
matrix makepattern /uncoloured exch def
[/Pattern /DeviceRGB] setcolorspace 0.1 0.6 0.3 uncoloured setcolor 10 10 140 110 rectfill
0.7 0.2 0.6 uncoloured setcolor 170 10 140 110 rectfill
showpage
%%Page: 2 2
[/Separation /Spot /DeviceCMYK {dup 0.3 mul exch dup 0.9 mul exch 0 exch 0.1 mul}] setcolorspace
1 setcolor 20 20 280 280 rectfill
0.5 0.5 0.5 setrgbcolor 60 60 200 200 rectfill
[/Separation /Spot /DeviceCMYK {dup 0.3 mul exch dup 0.9 mul exch 0 exch 0.1 mul}] setcolorspace
0.5 setcolor 100 100 120 120 rectfill
[/Indexed /DeviceRGB 2 <FF0000 00FF00 2040C0>] setcolorspace 1 setcolor 130 130 60 60 rectfill
""" + CIEABC + """ setcolorspace 0.2 0.4 0.8 setcolor 20 250 40 40 rectfill
showpage
""", 2)))

# Several pages of several sizes under DSC orientation comments: a landscape
# page among portrait ones, and repeated graphics states across pages.
JOBS.append(("orientation", job("orientation", """
%%Page: 1 1
%%PageOrientation: Portrait
<< /PageSize [200 300] >> setpagedevice
0.5 0.1 0.1 setrgbcolor 20 20 160 60 rectfill 0.2 setflat 0 setgray 20 250 moveto 180 250 lineto stroke
showpage
%%Page: 2 2
%%PageOrientation: Landscape
<< /PageSize [300 200] >> setpagedevice
%%ViewingOrientation: 0 1 -1 0
0.1 0.1 0.5 setrgbcolor 20 20 100 160 rectfill 0.2 setflat 0 setgray 20 20 moveto 280 180 lineto stroke
showpage
%%Page: 3 3
%%PageOrientation: Portrait
<< /PageSize [200 300] >> setpagedevice
0 0.5 0 setrgbcolor 100 150 60 0 360 arc fill 0.2 setflat 0 setgray 20 20 moveto 180 280 lineto stroke
showpage
""", 3, "%%Orientation: Portrait\n")))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    facts = []
    for name, text in JOBS:
        with open(os.path.join(out, name + ".ps"), "w") as f:
            f.write(text)
        facts.append(name + ".ps " + str(text.count("\n%%Page: ")))
    with open(os.path.join(out, "facts.txt"), "w") as f:
        f.write("\n".join(facts) + "\n")


if __name__ == "__main__":
    main()
