#!/usr/bin/python3
"""Writes the PostScript jobs of the translator's painting tests into a folder.

Each job paints one kind of object on a Letter page: images of every depth
and colour space (also through the dictionary form, with a Decode array,
several data sources and an Indexed space), stencil masks and masked images
(a separate mask and a colour key), smooth shades, shading patterns, coloured
and uncoloured tiling patterns, forms painted more than once, and Type 3
fonts whose glyphs draw paths and masks. The samples are smooth ramps, so
renderings at a different pixel grid still compare closely.

    make_paint_jobs.py OUTPUT-FOLDER
"""
import os
import sys

PAGE = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"


def hexdata(data, width=64):
    text = data.hex()
    return "\n".join(text[k:k + width] for k in range(0, len(text), width))


def samples(width, height, components, bits, seed=0):
    """Packed rows of a smooth ramp: each component runs across, down or diagonally."""
    top = (1 << bits) - 1
    rows = bytearray()
    for y in range(height):
        acc, used, row = 0, 0, bytearray()
        for x in range(width):
            for c in range(components):
                kind = (c + seed) % 3
                t = x / max(1, width - 1) if kind == 0 else y / max(1, height - 1) if kind == 1 else \
                    (x + y) / max(1, width + height - 2)
                v = int(round(t * top))
                if bits == 16:
                    row += bytes([v >> 8, v & 255])
                    continue
                acc = (acc << bits) | v
                used += bits
                while used >= 8:
                    used -= 8
                    row.append((acc >> used) & 255)
        if used:
            row.append((acc << (8 - used)) & 255)
        rows += row
    return bytes(rows)


def checker(width, height, cell):
    """One-bit rows of a checkerboard (1 where the cells are odd)."""
    rows = bytearray()
    for y in range(height):
        acc, used = 0, 0
        for x in range(width):
            acc = (acc << 1) | (((x // cell) + (y // cell)) & 1)
            used += 1
            if used == 8:
                rows.append(acc)
                acc, used = 0, 0
        if used:
            rows.append(acc << (8 - used))
    return bytes(rows)


def image_operator(x, y, w, h, bits, data, space_op, components):
    """The operator form: w h bits matrix datasrc image / colorimage."""
    src = "<" + hexdata(data) + ">"
    place = "gsave %d %d translate 120 120 scale\n" % (x, y)
    mat = "[%d 0 0 -%d 0 %d]" % (w, h, h)
    if components == 1:
        body = "%d %d %d %s %s image\n" % (w, h, bits, mat, src)
    else:
        body = "%d %d %d %s %s false %d colorimage\n" % (w, h, bits, mat, src, components)
    return place + space_op + body + "grestore\n"


def image_dict(x, y, w, h, bits, data, space, decode, extra=""):
    src = "<" + hexdata(data) + ">"
    return ("gsave %d %d translate 120 120 scale\n%s setcolorspace\n"
            "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent %d /Decode %s\n"
            "   /ImageMatrix [%d 0 0 -%d 0 %d] /DataSource %s %s >> image\ngrestore\n"
            % (x, y, space, w, h, bits, decode, w, h, h, src, extra))


def images_job():
    out = [PAGE]
    # Grey at every depth, in the operator form.
    for k, bits in enumerate([1, 2, 4, 8]):
        out.append(image_operator(40 + 140 * k, 640, 24, 24, bits, samples(24, 24, 1, bits), "", 1))
    # RGB and CMYK through colorimage; 4-bit RGB.
    out.append(image_operator(40, 490, 32, 32, 8, samples(32, 32, 3, 8), "", 3))
    out.append(image_operator(180, 490, 32, 32, 4, samples(32, 32, 3, 4, 1), "", 3))
    out.append(image_operator(320, 490, 32, 32, 8, samples(32, 32, 4, 8), "", 4))
    # Sixteen-bit RGB and inverted grey through the dictionary form.
    out.append(image_dict(460, 490, 16, 16, 16, samples(16, 16, 3, 16, 2), "/DeviceRGB", "[0 1 0 1 0 1]"))
    out.append(image_dict(40, 340, 24, 24, 8, samples(24, 24, 1, 8), "/DeviceGray", "[1 0]"))
    # Indexed over RGB: an 8-bit and a 4-bit index.
    lut = bytes(v for i in range(256) for v in (i, 255 - i, (i * 3) & 255))
    out.append(image_dict(180, 340, 32, 32, 8, samples(32, 32, 1, 8), "[/Indexed /DeviceRGB 255 <%s>]" % lut.hex(),
                          "[0 255]"))
    lut16 = bytes(v for i in range(16) for v in (i * 17, 128, 255 - i * 17))
    out.append(image_dict(320, 340, 32, 32, 4, samples(32, 32, 1, 4, 1), "[/Indexed /DeviceRGB 15 <%s>]" % lut16.hex(),
                          "[0 15]"))
    # A CIE-based space and Lab-like ABC ranges.
    out.append(image_dict(460, 340, 24, 24, 8, samples(24, 24, 3, 8), "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] "
                          "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
                          "[0 1 0 1 0 1]"))
    # Several data sources: one string a component.
    r, g, b = (samples(24, 24, 1, 8, s) for s in range(3))
    out.append("gsave 40 190 translate 120 120 scale\n24 24 8 [24 0 0 -24 0 24] <%s> <%s> <%s> true 3 colorimage\n"
               "grestore\n" % (r.hex(), g.hex(), b.hex()))
    # Data read from the file through a filter, and a procedure data source.
    out.append("gsave 180 190 translate 120 120 scale\n/DeviceRGB setcolorspace\n"
               "<< /ImageType 1 /Width 20 /Height 20 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]\n"
               "   /ImageMatrix [20 0 0 -20 0 20] /DataSource currentfile /ASCIIHexDecode filter >> image\n%s>\n"
               "grestore\n" % hexdata(samples(20, 20, 3, 8, 1)))
    out.append("gsave 320 190 translate 120 120 scale\n/row 30 string def /y 0 def\n"
               "30 30 8 [30 0 0 -30 0 30] { 0 1 29 { row exch dup 8 mul y 4 mul add 255 and put } for "
               "/y y 1 add def row } image\ngrestore\n")
    # A rotated and skewed placement.
    out.append("gsave 520 200 translate 30 rotate 100 60 scale 1 0.3 0 1 0 0 6 array astore concat\n"
               "16 16 8 [16 0 0 -16 0 16] <%s> false 3 colorimage\ngrestore\n" % samples(16, 16, 3, 8).hex())
    out.append("showpage\n")
    return "".join(out)


def masks_job():
    out = [PAGE]
    bits = checker(32, 32, 4)
    out.append("gsave 40 600 translate 150 150 scale 0.8 0.1 0.1 setrgbcolor\n"
               "32 32 true [32 0 0 -32 0 32] <%s> imagemask grestore\n" % bits.hex())
    out.append("gsave 220 600 translate 150 150 scale 0.1 0.3 0.8 setrgbcolor\n"
               "32 32 false [32 0 0 -32 0 32] <%s> imagemask grestore\n" % bits.hex())
    # A stencil dictionary with Decode [1 0], in a pattern-free CMYK colour.
    out.append("gsave 400 600 translate 150 150 scale 0 0.6 0.9 0 setcmykcolor\n"
               "<< /ImageType 1 /Width 32 /Height 32 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [32 0 0 -32 0 32]"
               " /DataSource <%s> >> imagemask grestore\n" % checker(32, 32, 8).hex())
    # A masked image: a smaller separate mask (InterleaveType 3).
    img = samples(32, 32, 3, 8)
    mask = checker(16, 16, 4)
    out.append("gsave 40 380 translate 180 180 scale /DeviceRGB setcolorspace\n"
               "<< /ImageType 3 /InterleaveType 3\n"
               "   /DataDict << /ImageType 1 /Width 32 /Height 32 /BitsPerComponent 8 /Decode [0 1 0 1 0 1]"
               " /ImageMatrix [32 0 0 -32 0 32] /DataSource <%s> >>\n"
               "   /MaskDict << /ImageType 1 /Width 16 /Height 16 /BitsPerComponent 1 /Decode [1 0]"
               " /ImageMatrix [16 0 0 -16 0 16] /DataSource <%s> >> >> image grestore\n" % (img.hex(), mask.hex()))
    # A colour key (ImageType 4): the middle of the ramp left out.
    grey = samples(32, 32, 1, 4)
    out.append("gsave 260 380 translate 180 180 scale /DeviceGray setcolorspace\n"
               "<< /ImageType 4 /Width 32 /Height 32 /BitsPerComponent 4 /Decode [0 1] /MaskColor [6 9]"
               " /ImageMatrix [32 0 0 -32 0 32] /DataSource <%s> >> image grestore\n" % grey.hex())
    # Stencils over a painted background, one a rotated glyph-sized mask.
    out.append("0.9 0.9 0.5 setrgbcolor 40 60 520 260 rectfill\n"
               "gsave 300 80 translate 20 rotate 200 200 scale 0 0.5 0 setrgbcolor\n"
               "32 32 true [32 0 0 -32 0 32] <%s> imagemask grestore\n" % checker(32, 32, 2).hex())
    out.append("showpage\n")
    return "".join(out)


def shades_job():
    out = [PAGE]
    out.append("gsave 40 560 200 180 rectclip\n<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [40 0 240 0]"
               " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> /Extend [true true] >>"
               " shfill grestore\n")
    out.append("gsave 320 560 240 180 rectclip\n<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [440 650 10 440 650 90]"
               " /Function << /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 2 >> /Extend [true true] >>"
               " shfill grestore\n")
    # Stitched and sampled functions in CMYK.
    out.append("gsave 40 330 200 180 rectclip\n<< /ShadingType 2 /ColorSpace /DeviceCMYK /Coords [40 330 40 510]"
               " /Function << /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions ["
               " << /FunctionType 2 /Domain [0 1] /C0 [1 0 0 0] /C1 [0 1 0 0] /N 1 >>"
               " << /FunctionType 2 /Domain [0 1] /C0 [0 1 0 0] /C1 [0 0 1 0.2] /N 1 >> ] >> /Extend [true true] >>"
               " shfill grestore\n")
    table = bytes(v for i in range(16) for v in (i * 17, 255 - i * 17, 128))
    out.append("gsave 320 330 240 180 rectclip\n<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1]"
               " /Matrix [240 0 0 180 320 330]"
               " /Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [4 4] /BitsPerSample 8"
               " /DataSource <%s> >> >> shfill grestore\n" % table.hex())
    # A free-form triangle mesh and a Coons patch.
    out.append("<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 40 60 1 0 0 0 240 80 0 1 0 0 140 280 0 0 1"
               " 0 240 80 0 1 0 0 140 280 0 0 1 0 280 260 1 1 0] >> shfill\n")
    out.append("<< /ShadingType 6 /ColorSpace /DeviceRGB /DataSource [0 320 60 320 120 340 200 320 260"
               " 380 270 460 250 540 260 560 200 540 120 560 60 480 70 400 50 1 0 0 0 1 0 0 0 1 1 1 0] >> shfill\n")
    out.append("showpage\n")
    return "".join(out)


def patterns_job():
    out = [PAGE]
    # Shading patterns filling paths.
    out.append("<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0]"
               " /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0.6 0] /C1 [1 1 0] /N 1 >> /Extend [true true] >> >>"
               " [1 0 0 1 40 600] makepattern setpattern\n40 600 moveto 240 600 lineto 140 760 lineto closepath fill\n")
    out.append("<< /PatternType 2 /Shading << /ShadingType 3 /ColorSpace /DeviceRGB /Coords [0 0 0 0 0 80]"
               " /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.5 0 0.5] /N 1 >> /Extend [false true] >> >>"
               " [1 0 0 1 420 680] makepattern setpattern\nnewpath 420 680 80 0 360 arc fill\n")
    # A coloured tiling pattern, used twice.
    out.append("/coloured << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20\n"
               " /PaintProc { pop 1 0 0 setrgbcolor 0 0 10 10 rectfill 0 0 1 setrgbcolor 10 10 10 10 rectfill"
               " 0 0.6 0 setrgbcolor 2 setlinewidth 0 20 moveto 20 0 lineto stroke } >> matrix makepattern def\n"
               "coloured setpattern 40 400 240 160 rectfill\n"
               "gsave 330 400 translate 15 rotate coloured setpattern 0 0 200 140 rectfill grestore\n")
    # An uncoloured one in two colours, in a Pattern space over RGB.
    out.append("/uncoloured << /PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 16 16] /XStep 16 /YStep 16\n"
               " /PaintProc { pop 8 8 5 0 360 arc fill } >> matrix makepattern def\n"
               "[/Pattern /DeviceRGB] setcolorspace\n"
               "1 0.5 0 uncoloured setcolor 40 200 240 160 rectfill\n"
               "0 0.3 0.9 uncoloured setcolor 330 200 240 160 rectfill\n")
    # A pattern whose cell holds an image and text.
    out.append("/imgcell << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 40] /XStep 40 /YStep 40\n"
               " /PaintProc { pop gsave 40 40 scale 8 8 8 [8 0 0 -8 0 8] <%s> false 3 colorimage grestore } >>"
               " matrix makepattern def\nimgcell setpattern 40 40 520 120 rectfill\n" % samples(8, 8, 3, 8).hex())
    out.append("showpage\n")
    return "".join(out)


def forms_job():
    out = [PAGE]
    out.append("/badge << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0]\n"
               " /PaintProc { pop 0.2 0.4 0.8 setrgbcolor 0 0 100 100 rectfill 1 1 0 setrgbcolor"
               " 50 50 35 0 360 arc fill 0 setgray 4 setlinewidth 20 20 moveto 80 80 lineto stroke } >> def\n")
    out.append("gsave 60 600 translate badge execform grestore\n"
               "gsave 260 600 translate 1.5 1.5 scale badge execform grestore\n"
               "gsave 460 620 translate 30 rotate badge execform grestore\n")
    # A form holding an image and a form inside a form.
    out.append("/picture << /FormType 1 /BBox [0 0 1 1] /Matrix [200 0 0 150 0 0]\n"
               " /PaintProc { pop 24 24 8 [24 0 0 -24 0 24] <%s> false 3 colorimage } >> def\n"
               % samples(24, 24, 3, 8).hex())
    out.append("/frame << /FormType 1 /BBox [-10 -10 210 160] /Matrix [1 0 0 1 0 0]\n"
               " /PaintProc { pop 0.5 setgray -10 -10 220 170 rectfill picture execform } >> def\n"
               "gsave 60 350 translate frame execform grestore\n"
               "gsave 330 350 translate frame execform grestore\n"
               "gsave 60 100 translate 0.8 0.8 scale picture execform grestore\n")
    out.append("showpage\n")
    return "".join(out)


def type3_job():
    out = [PAGE]
    out.append("""/T3paths 10 dict begin
/FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for
Encoding 65 /box put Encoding 66 /disc put Encoding 67 /tri put
/CharProcs 4 dict def
CharProcs begin
/.notdef {} def
/box {0 0 moveto 800 0 lineto 800 800 lineto 0 800 lineto closepath fill} def
/disc {400 400 380 0 360 arc fill} def
/tri {0 0 moveto 800 0 lineto 400 800 lineto closepath 60 setlinewidth stroke} def
end
/BuildGlyph {1000 0 0 0 1000 1000 setcachedevice exch /CharProcs get exch get exec} def
/BuildChar {1 index /Encoding get exch get 1 index /BuildGlyph get exec} def
currentdict end definefont pop
""")
    out.append("""/T3masks 10 dict begin
/FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for
Encoding 77 /m put
/BuildChar {pop pop 1000 0 0 0 1000 1000 setcachedevice
  gsave 1000 1000 scale 16 16 true [16 0 0 -16 0 16] <%s> imagemask grestore} def
currentdict end definefont pop
""" % checker(16, 16, 2).hex())
    # A coloured Type 3 font (setcharwidth): its glyphs take their own colours.
    out.append("""/T3colour 10 dict begin
/FontType 3 def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def
/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for
Encoding 88 /x put
/BuildChar {pop pop 1000 0 setcharwidth 1 0 0 setrgbcolor 0 0 500 1000 rectfill
  0 0 1 setrgbcolor 500 0 500 1000 rectfill} def
currentdict end definefont pop
""")
    out.append("/T3paths findfont 48 scalefont setfont 0.1 0.3 0.6 setrgbcolor 60 650 moveto (ABCABC) show\n"
               "/T3paths findfont [30 0 10 40 0 0] makefont setfont 0.7 0 0 setrgbcolor 60 560 moveto (CBA) show\n"
               "/T3masks findfont 60 scalefont setfont 0 0.5 0 setrgbcolor 60 450 moveto (MMMM) show\n"
               "/T3masks findfont 30 scalefont setfont 0 0 0.6 setrgbcolor 60 380 moveto (MMMMMMMM) show\n"
               "/T3colour findfont 50 scalefont setfont 60 280 moveto (XXX) show\n"
               "/T3paths findfont 36 scalefont setfont 0 setgray 60 180 moveto 20 0 (ABC) ashow\n")
    out.append("showpage\n")
    return "".join(out)


JOBS = {
    "images": images_job,
    "masks": masks_job,
    "shades": shades_job,
    "patterns": patterns_job,
    "forms": forms_job,
    "type3": type3_job,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, make in JOBS.items():
        with open(os.path.join(folder, name + ".ps"), "w") as f:
            f.write(make())


if __name__ == "__main__":
    main()
