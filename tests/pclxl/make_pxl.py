#!/usr/bin/env python3
"""Writes the PCL XL test jobs: small vector pages in PJL wrappers whose JOB
NAME names the suite, so that the tool takes them, and for each job the
same drawing as PostScript (<name>.ps), for a renderer of PostScript to
compare with.

    make_pxl.py <output directory>

Each job is written low byte first unless its name says otherwise; the
geometry of every page is given in the comments of its builder, so tests
can check pixels against it."""
import os
import struct
import sys

SUITE = b"Olvand PDF Output Test Suite"
UEL = b"\x1b%-12345X"

# Data type tags.
UBYTE, UINT16, UINT32, SINT16, SINT32, REAL32 = 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5
UBYTE_ARRAY, SINT16_ARRAY = 0xC8, 0xCB
UINT16_XY, SINT16_XY, REAL32_XY = 0xD1, 0xD3, 0xD5
UINT16_BOX, SINT16_BOX = 0xE1, 0xE3
ATTR_UBYTE = 0xF8
DATA_BYTE, DATA_UINT32 = 0xFB, 0xFA

# Attribute identifiers.
ATTR = dict(ColorSpace=0x03, NullBrush=0x04, NullPen=0x05, GrayLevel=0x09, RGBColor=0x0B,
            MediaSize=0x25, Orientation=0x28, ArcDirection=0x41, BoundingBox=0x42,
            EllipseDimension=0x44, EndPoint=0x45, PenWidth=0x4B, Point=0x4C, NumberOfPoints=0x4D,
            StartPoint=0x4F, PointType=0x50, ControlPoint1=0x51, ControlPoint2=0x52,
            DataOrg=0x82, Measure=0x86, PageOrigin=0x2A, StreamName=0x8B, StreamDataLength=0x8C,
            ColorDepth=0x62, BlockHeight=0x63, ColorMapping=0x64, CompressMode=0x65, DestinationSize=0x67,
            SourceHeight=0x6B, SourceWidth=0x6C, StartLine=0x6D, PatternSelectID=0x08, PatternOrigin=0x0C,
            NewDestinationSize=0x0D, PatternPersistence=0x68, PatternDefineID=0x69, CharAngle=0xA1, CharCode=0xA2,
            CharDataSize=0xA3, CharScale=0xA4, CharSize=0xA6, FontHeaderLength=0xA7, FontName=0xA8,
            FontFormat=0xA9, SymbolSet=0xAA, TextData=0xAB, XSpacingData=0xAF, ROP3=0x2C, TxMode=0x2D, ClipRegion=0x53, SourceType=0x88, UnitsPerMeasure=0x89, ErrorReport=0x8F)

# Operators.
OP = dict(BeginSession=0x41, EndSession=0x42, BeginPage=0x43, EndPage=0x44,
          OpenDataSource=0x48, CloseDataSource=0x49, PopGS=0x60, PushGS=0x61,
          SetBrushSource=0x63, SetColorSpace=0x6A, SetCursor=0x6B, SetPenSource=0x79,
          SetPenWidth=0x7A, CloseSubPath=0x84, NewPath=0x85, PaintPath=0x86, ArcPath=0x91, BezierPath=0x93,
          Ellipse=0x98, LinePath=0x9B, Rectangle=0xA0, RoundRectangle=0xA2,
          SetROP=0x7B, SetPaintTxMode=0x78, SetClipRectangle=0x68, SetClipToPage=0x69, Pie=0x9E,
          SetPageOrigin=0x75, BeginStream=0x5B, ReadStream=0x5C, EndStream=0x5D, ExecStream=0x5E,
          RemoveStream=0x5F, BeginImage=0xB0, ReadImage=0xB1, EndImage=0xB2,
          BeginFontHeader=0x4F, ReadFontHeader=0x50, EndFontHeader=0x51, BeginChar=0x52, ReadChar=0x53,
          EndChar=0x54, RemoveFont=0x55, SetCharAngle=0x64, SetCharScale=0x65, SetFont=0x6F, Text=0xA8,
          TextPath=0xA9, BeginRastPattern=0xB3, ReadRastPattern=0xB4, EndRastPattern=0xB5)


class Job:
    def __init__(self, little=True):
        self.little = little
        self.out = bytearray()

    def pack(self, fmt, *values):
        return struct.pack(("<" if self.little else ">") + fmt, *values)

    def ubyte(self, name, v):
        self.out += bytes([UBYTE, v, ATTR_UBYTE, ATTR[name]])

    def uint16_xy(self, name, x, y):
        self.out += bytes([UINT16_XY]) + self.pack("HH", x, y) + bytes([ATTR_UBYTE, ATTR[name]])

    def sint16_xy(self, name, x, y):
        self.out += bytes([SINT16_XY]) + self.pack("hh", x, y) + bytes([ATTR_UBYTE, ATTR[name]])

    def sint16_box(self, name, x1, y1, x2, y2):
        self.out += bytes([SINT16_BOX]) + self.pack("hhhh", x1, y1, x2, y2) + bytes([ATTR_UBYTE, ATTR[name]])

    def ubyte_array(self, name, values):
        self.out += bytes([UBYTE_ARRAY, UBYTE, len(values)]) + bytes(values) + bytes([ATTR_UBYTE, ATTR[name]])

    def sint16_array(self, name, values):
        self.out += bytes([SINT16_ARRAY, UINT16]) + self.pack("H", len(values))
        self.out += b"".join(self.pack("h", v) for v in values) + bytes([ATTR_UBYTE, ATTR[name]])

    def long_ubyte_array(self, name, data):
        self.out += bytes([UBYTE_ARRAY, UINT16]) + self.pack("H", len(data)) + data + bytes([ATTR_UBYTE, ATTR[name]])

    def uint16(self, name, v):
        self.out += bytes([UINT16]) + self.pack("H", v) + bytes([ATTR_UBYTE, ATTR[name]])

    def uint32(self, name, v):
        self.out += bytes([UINT32]) + self.pack("I", v) + bytes([ATTR_UBYTE, ATTR[name]])

    def real32(self, name, v):
        self.out += bytes([REAL32]) + self.pack("f", v) + bytes([ATTR_UBYTE, ATTR[name]])

    def op(self, name):
        self.out += bytes([OP[name]])

    def embedded(self, data):
        if len(data) < 256:
            self.out += bytes([DATA_BYTE, len(data)]) + data
        else:
            self.out += bytes([DATA_UINT32]) + self.pack("I", len(data)) + data

    def header(self):
        self.out += (b")" if self.little else b"(") + b" HP-PCL XL;2;0;Comment Olvand test job\n"

    def session_start(self, units=96):
        self.uint16_xy("UnitsPerMeasure", units, units)
        self.ubyte("Measure", 0)  # inches
        self.ubyte("ErrorReport", 0)
        self.op("BeginSession")
        self.ubyte("SourceType", 0)
        self.ubyte("DataOrg", 1)  # binary, low byte first
        self.op("OpenDataSource")

    def session_end(self):
        self.op("CloseDataSource")
        self.op("EndSession")

    def page_start(self, media=0, orientation=0):
        self.ubyte("Orientation", orientation)
        self.ubyte("MediaSize", media)
        self.op("BeginPage")
        self.ubyte("ColorSpace", 2)  # RGB
        self.op("SetColorSpace")

    def rgb_brush(self, r, g, b):
        self.ubyte_array("RGBColor", [r, g, b])
        self.op("SetBrushSource")

    def null_pen(self):
        self.ubyte("NullPen", 0)
        self.op("SetPenSource")

    def triangle(self, a, b, c):
        """A new path from a through b and c, the two lines as embedded sint16 points."""
        self.op("NewPath")
        self.sint16_xy("Point", *a)
        self.op("SetCursor")
        self.ubyte("NumberOfPoints", 2)
        self.ubyte("PointType", 3)  # sint16
        self.op("LinePath")
        self.embedded(struct.pack("<hhhh", *b, *c))  # the data source is low byte first

    def rectangle(self, x1, y1, x2, y2):
        self.sint16_box("BoundingBox", x1, y1, x2, y2)
        self.op("Rectangle")

    def sint16(self, name, v):
        self.out += bytes([SINT16]) + self.pack("h", v) + bytes([ATTR_UBYTE, ATTR[name]])

    def two_by_two_pattern(self, pattern_id, size):
        """The pixels of two_by_two_image as a page raster pattern of size x size."""
        self.ubyte("ColorMapping", 0)
        self.ubyte("ColorDepth", 2)
        self.uint16("SourceWidth", 2)
        self.uint16("SourceHeight", 2)
        self.uint16_xy("DestinationSize", size, size)
        self.sint16("PatternDefineID", pattern_id)
        self.ubyte("PatternPersistence", 1)
        self.op("BeginRastPattern")
        self.uint16("StartLine", 0)
        self.uint16("BlockHeight", 2)
        self.ubyte("CompressMode", 0)
        self.op("ReadRastPattern")
        self.embedded(b"\xff\x00\x00\x00\xff\x00\x00\x00\x00\x00\xff\xff\xff\xff\x00\x00")
        self.op("EndRastPattern")

    def two_by_two_image(self, size):
        """Red, green / blue, white at the cursor over size x size, one block a row."""
        self.ubyte("ColorMapping", 0)
        self.ubyte("ColorDepth", 2)
        self.uint16("SourceWidth", 2)
        self.uint16("SourceHeight", 2)
        self.uint16_xy("DestinationSize", size, size)
        self.op("BeginImage")
        for row, pixels in enumerate((b"\xff\x00\x00\x00\xff\x00", b"\x00\x00\xff\xff\xff\xff")):
            self.uint16("StartLine", row)
            self.uint16("BlockHeight", 1)
            self.ubyte("CompressMode", 0)
            self.op("ReadImage")
            self.embedded(pixels + b"\x00\x00")  # rows padded to 4 bytes
        self.op("EndImage")

    def bitmap_font(self, name, glyphs, orientation=0):
        """A 300 dpi bitmap font of Roman-8 mapping (header and characters
        big-endian whatever the stream's order); glyphs maps codes to
        (left, top, width, height, rows)."""
        header = bytes([0, orientation]) + struct.pack(">H", 277) + bytes([254, 0]) + struct.pack(">H", len(glyphs))
        header += b"BR" + struct.pack(">IHH", 4, 300, 300) + struct.pack(">HI", 0xFFFF, 0)
        self.long_ubyte_array("FontName", name)
        self.ubyte("FontFormat", 0)
        self.op("BeginFontHeader")
        self.uint16("FontHeaderLength", len(header))
        self.op("ReadFontHeader")
        self.embedded(header)
        self.op("EndFontHeader")
        self.long_ubyte_array("FontName", name)
        self.op("BeginChar")
        for code, (left, top, width, height, rows) in sorted(glyphs.items()):
            data = bytes([0, 0]) + struct.pack(">hhHH", left, top, width, height) + b"".join(rows)
            self.uint16("CharCode", code)
            self.uint16("CharDataSize", len(data))
            self.op("ReadChar")
            self.embedded(data)
        self.op("EndChar")

    def set_font(self, name, size, symbol_set=277):
        self.long_ubyte_array("FontName", name)
        self.real32("CharSize", size)
        self.uint16("SymbolSet", symbol_set)
        self.op("SetFont")

    def text(self, codes, spacing):
        self.long_ubyte_array("TextData", bytes(codes))
        self.sint16_array("XSpacingData", spacing)
        self.op("Text")

    def define_stream(self, name, body, block=16):
        """A user stream of the bytes of body, in ReadStream blocks of block bytes."""
        self.ubyte_array("StreamName", list(name))
        self.op("BeginStream")
        for at in range(0, len(body), block):
            self.uint32("StreamDataLength", len(body[at:at + block]))
            self.op("ReadStream")
            self.embedded(body[at:at + block])
        self.op("EndStream")

    def stream_call(self, operator, name):
        self.ubyte_array("StreamName", list(name))
        self.op(operator)


def user_streams():
    """Letter page drawn through user streams: a stream "box" (defined
    before the page) fills (96,96)-(288,288) with the brush of its caller;
    red there, green after the origin moved by (288,0), so (384,96)-(576,288),
    and blue from a stream "pair" defined on the page, which moves the origin
    by (0,288) and runs "box": (384,384)-(576,576). After RemoveStream of
    "box" a further call draws nothing. A stream "picture" draws the 2 x 2
    image of images() over (96,672)-(288,864), its blocks read from the
    stored stream.
    """
    box = Job()
    box.header()
    box.rectangle(96, 96, 288, 288)
    pair = Job()
    pair.header()
    pair.sint16_xy("PageOrigin", 0, 288)
    pair.op("SetPageOrigin")
    pair.rgb_brush(0, 0, 255)
    pair.stream_call("ExecStream", b"box")
    j = Job()
    j.header()
    j.session_start()
    j.define_stream(b"box", bytes(box.out))
    j.page_start()
    j.null_pen()
    j.rgb_brush(255, 0, 0)
    j.stream_call("ExecStream", b"box")
    j.sint16_xy("PageOrigin", 288, 0)
    j.op("SetPageOrigin")
    j.rgb_brush(0, 255, 0)
    j.stream_call("ExecStream", b"box")
    j.define_stream(b"pair", bytes(pair.out), block=200)
    j.stream_call("ExecStream", b"pair")
    picture = Job()
    picture.header()
    picture.uint16_xy("Point", 96, 96)  # the origin is at (288,288) by now
    picture.op("SetCursor")
    picture.two_by_two_image(192)
    j.define_stream(b"picture", bytes(picture.out))
    j.sint16_xy("PageOrigin", -288, 288)
    j.op("SetPageOrigin")
    j.rgb_brush(0, 0, 0)  # under the default ROP an image takes the brush's colour in
    j.stream_call("ExecStream", b"picture")
    j.stream_call("RemoveStream", b"box")
    j.stream_call("ExecStream", b"box")
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def images():
    """Letter page: a 2 x 2 image of 8-bit RGB (red, green / blue, white)
    stretched over (96,96)-(480,480), sent as two blocks of one row each."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.uint16_xy("Point", 96, 96)
    j.op("SetCursor")
    j.two_by_two_image(384)
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def glyph_rows(width, height, seed):
    """Rows of a character: a frame six dots wide round a diagonal band that
    the seed shifts, padded to whole bytes."""
    rows = []
    for y in range(height):
        bits = 0
        for x in range(width):
            on = x < 6 or y < 6 or x >= width - 6 or y >= height - 6 or abs((x + seed) % width - y * width // height) < 8
            bits = bits << 1 | on
        pad = (-width) % 8
        rows.append((bits << pad).to_bytes((width + 7) // 8, "big"))
    return rows


# Codes of the bitmap font: (left, top, width, height) in dots.
BITMAP_GLYPHS = {65: (0, 120, 90, 120), 66: (8, 80, 61, 80), 67: (4, 140, 45, 180)}


def bitmap_glyphs():
    return {code: (l, t, w, h, glyph_rows(w, h, code)) for code, (l, t, w, h) in BITMAP_GLYPHS.items()}


# Text of the font pages, 300 units an inch: (codes, x, y, advances).
BITMAP_TEXT = [(b"ABCA", 300, 600, [110, 80, 60, 110]), (b"CBA", 600, 1200, [60, 80, 100])]
# A line drawn as outlines (TextPath) and filled red: font, text, x, y, size, advance.
OUTLINE_TEXT = (b"Helvetica", b"Outlines", 150, 1500, 150, 90)
RESIDENT_TEXT = [(b"Courier", b"Hello PCL XL", 150, 300, 100, 60),
                 (b"Helvetica", b"Resident Faces", 150, 600, 120, 66),
                 (b"Times Roman", b"Times Roman Text", 150, 900, 90, 48),
                 (b"Arial", b"Arial 123", 150, 1200, 110, 60)]


# A line in the built-in line printer font (Roman-8, whose MSL numbers of
# ASCII codes are the codes): text, x, y, one advance for every character.
LINE_PRINTER_TEXT = (b"Line Printer 0123", 300, 1800, 18)
LINE_PRINTER_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pclfonts", "lineprinter.pcl")


def line_printer_glyphs():
    """The characters of the built-in line printer font by MSL number: (left, top, width, height, rows)."""
    data = open(LINE_PRINTER_DATA, "rb").read()
    glyphs, code, at = {}, -1, 0
    while len(data) - at >= 5:
        command = data[at:at + 3]
        at += 3
        end = at
        while data[end:end + 1].isdigit():
            end += 1
        value, terminator = int(data[at:end] or b"0"), data[end:end + 1]
        at = end + 1
        if command == b"\x1b*c":
            code = value
            continue
        block = data[at:at + value]
        at += value
        if command == b"\x1b(s":
            left, top, width, height = struct.unpack(">hhHH", block[6:14])
            row = (width + 7) // 8
            glyphs[code] = (left, top, width, height, [block[16 + i * row:16 + (i + 1) * row] for i in range(height)])
    return glyphs


def bitmap_font():
    """Letter page, 300 units an inch: a downloaded 300 dpi bitmap font of
    three characters (frames round a band), drawn as BITMAP_TEXT gives, and
    LINE_PRINTER_TEXT in the line printer font."""
    j = Job()
    j.header()
    j.session_start(units=300)
    j.bitmap_font(b"Olvand Dots", bitmap_glyphs())
    j.page_start()
    j.set_font(b"Olvand Dots", 80)
    j.rgb_brush(0, 0, 0)
    for codes, x, y, advances in BITMAP_TEXT:
        j.uint16_xy("Point", x, y)
        j.op("SetCursor")
        j.text(codes, advances)
    text, x, y, advance = LINE_PRINTER_TEXT
    j.set_font(b"Line Printer  8U", 12)
    j.uint16_xy("Point", x, y)
    j.op("SetCursor")
    j.text(text, [advance] * len(text))
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def resident_fonts():
    """Letter page, 300 units an inch: one line in each of Courier,
    Helvetica, Times and Arial (RESIDENT_TEXT: font, text, x, y, size, one
    advance for every character), then OUTLINE_TEXT's outlines filled red."""
    j = Job()
    j.header()
    j.session_start(units=300)
    j.page_start()
    j.rgb_brush(0, 0, 0)
    for font, text, x, y, size, advance in RESIDENT_TEXT:
        j.set_font(font, size)
        j.uint16_xy("Point", x, y)
        j.op("SetCursor")
        j.text(text, [advance] * len(text))
    font, text, x, y, size, advance = OUTLINE_TEXT
    j.set_font(font, size)
    j.uint16_xy("Point", x, y)
    j.op("SetCursor")
    j.long_ubyte_array("TextData", text)
    j.sint16_array("XSpacingData", [advance] * len(text))
    j.op("TextPath")
    j.rgb_brush(255, 0, 0)
    j.null_pen()
    j.op("PaintPath")
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
# Text in the downloaded TrueType font: text, x, y, size, one advance for every character.
TRUETYPE_TEXT = (b"Olvand TrueType", 150, 400, 120, 72)


class Sfnt:
    """The tables of a TrueType file and what a driver splits from them."""

    def __init__(self, path):
        data = open(path, "rb").read()
        count = struct.unpack(">H", data[4:6])[0]
        self.tables = {}
        for i in range(count):
            tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
            self.tables[tag.decode("latin-1")] = data[offset:offset + length]
        self.glyphs = struct.unpack(">H", self.tables["maxp"][4:6])[0]
        self.metrics = struct.unpack(">H", self.tables["hhea"][34:36])[0]
        self.long_loca = struct.unpack(">h", self.tables["head"][50:52])[0] != 0

    def glyph_of(self, code):
        """The glyph of a code through the (3, 1) format 4 subtable."""
        cmap = self.tables["cmap"]
        for i in range(struct.unpack(">H", cmap[2:4])[0]):
            platform, encoding, offset = struct.unpack(">HHI", cmap[4 + 8 * i:12 + 8 * i])
            if (platform, encoding) != (3, 1) or struct.unpack(">H", cmap[offset:offset + 2])[0] != 4:
                continue
            n = struct.unpack(">H", cmap[offset + 6:offset + 8])[0] // 2
            ends = struct.unpack(">%dH" % n, cmap[offset + 14:offset + 14 + 2 * n])
            base = offset + 16 + 2 * n
            starts = struct.unpack(">%dH" % n, cmap[base:base + 2 * n])
            deltas = struct.unpack(">%dh" % n, cmap[base + 2 * n:base + 4 * n])
            range_at = base + 4 * n
            ranges = struct.unpack(">%dH" % n, cmap[range_at:range_at + 2 * n])
            for k in range(n):
                if starts[k] <= code <= ends[k]:
                    if ranges[k] == 0:
                        return (code + deltas[k]) & 0xFFFF
                    at = range_at + 2 * k + ranges[k] + 2 * (code - starts[k])
                    g = struct.unpack(">H", cmap[at:at + 2])[0]
                    return (g + deltas[k]) & 0xFFFF if g else 0
        return 0

    def glyph_data(self, glyph):
        loca = self.tables["loca"]
        if self.long_loca:
            start, end = struct.unpack(">II", loca[4 * glyph:4 * glyph + 8])
        else:
            start, end = (2 * v for v in struct.unpack(">HH", loca[2 * glyph:2 * glyph + 4]))
        return self.tables["glyf"][start:end]

    def metric(self, glyph):
        hmtx = self.tables["hmtx"]
        m = min(glyph, self.metrics - 1)
        advance = struct.unpack(">H", hmtx[4 * m:4 * m + 2])[0]
        if glyph < self.metrics:
            lsb = struct.unpack(">h", hmtx[4 * glyph + 2:4 * glyph + 4])[0]
        else:
            at = 4 * self.metrics + 2 * (glyph - self.metrics)
            lsb = struct.unpack(">h", hmtx[at:at + 2])[0]
        return advance, lsb

    def header(self, names=("head", "hhea", "maxp", "cvt ", "fpgm", "prep")):
        """A font header of mapping 590 whose GT segment holds the named tables and a zero-length gdir."""
        directory, data = b"", b""
        start = 12 + 16 * (len(names) + 1)
        for name in names:
            table = self.tables[name]
            directory += name.encode("latin-1") + struct.pack(">III", 0, start + len(data), len(table))
            data += table + bytes((4 - len(table) % 4) % 4)
        directory += b"gdir" + struct.pack(">III", 0, 0, 0)
        gt = struct.pack(">IHHHH", 0x00010000, len(names) + 1, 0, 0, 0) + directory + data
        return (bytes([0, 0]) + struct.pack(">H", 590) + bytes([1, 0]) + struct.pack(">H", self.glyphs) + b"GT" +
                struct.pack(">I", len(gt)) + gt + struct.pack(">HI", 0xFFFF, 0))

    def character(self, glyph):
        """A Class 1 character of the glyph: side bearing, advance, glyph ID, outline."""
        advance, lsb = self.metric(glyph)
        outline = self.glyph_data(glyph)
        return bytes([1, 1]) + struct.pack(">HhHH", len(outline) + 8, lsb, advance, glyph) + outline


def truetype_font():
    """Letter page, 300 units an inch: DejaVu Sans downloaded as a PCL XL
    TrueType font (the GT tables, then one Class 1 character for each code of
    TRUETYPE_TEXT), the text drawn in it."""
    font = Sfnt(DEJAVU_SANS)
    text, x, y, size, advance = TRUETYPE_TEXT
    j = Job()
    j.header()
    j.session_start(units=300)
    header = font.header()
    j.long_ubyte_array("FontName", b"Olvand DejaVu")
    j.ubyte("FontFormat", 0)
    j.op("BeginFontHeader")
    for at in range(0, len(header), 2000):
        part = header[at:at + 2000]
        j.uint16("FontHeaderLength", len(part))
        j.op("ReadFontHeader")
        j.embedded(part)
    j.op("EndFontHeader")
    j.long_ubyte_array("FontName", b"Olvand DejaVu")
    j.op("BeginChar")
    for code in sorted(set(text)):
        data = font.character(font.glyph_of(code))
        j.uint16("CharCode", code)
        j.uint16("CharDataSize", len(data))
        j.op("ReadChar")
        j.embedded(data)
    j.op("EndChar")
    j.page_start()
    j.rgb_brush(0, 0, 0)
    j.set_font(b"Olvand DejaVu", size, 590)
    j.uint16_xy("Point", x, y)
    j.op("SetCursor")
    j.text(text, [advance] * len(text))
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def truetype_font_pdf():
    """The twin: a PDF page drawing TRUETYPE_TEXT with DejaVu Sans embedded as FontFile2."""
    program = open(DEJAVU_SANS, "rb").read()
    text, x, y, size, advance = TRUETYPE_TEXT
    content = "0.24 0 0 -0.24 0 792 cm BT /F1 %d Tf\n" % size
    for i, c in enumerate(text.decode()):
        content += "1 0 0 -1 %d %d Tm (%s) Tj\n" % (x + i * advance, y, c)
    content += "ET\n"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length %d >>\nstream\n%sendstream" % (len(content), content),
        "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 32 /LastChar 126 /Widths [%s] "
        "/Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>" % " ".join(["600"] * 95),
        "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0 "
        "/Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 7 0 R >>",
        "<< /Length %d /Length1 %d /Filter /ASCIIHexDecode >>\nstream\n%s>\nendstream" % (
            2 * len(program) + 1, len(program), program.hex()),
    ]
    out = "%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def raster_pattern():
    """Letter page: the 2 x 2 pixels of images() as a raster pattern of
    48 x 48 units (cells of 24), tiled from the page origin over
    (96,96)-(456,456); the same pattern at 96 x 96 from the origin (12,36)
    over (528,96)-(720,480); and, after the page origin moved by (0,528),
    the first pattern selected there over (96,0)-(456,360), so its tiles
    start at (0,528)."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.null_pen()
    j.two_by_two_pattern(1, 48)
    j.sint16("PatternSelectID", 1)
    j.op("SetBrushSource")
    j.rectangle(96, 96, 456, 456)
    j.sint16("PatternSelectID", 1)
    j.uint16_xy("NewDestinationSize", 96, 96)
    j.sint16_xy("PatternOrigin", 12, 36)
    j.op("SetBrushSource")
    j.rectangle(528, 96, 720, 480)
    j.sint16_xy("PageOrigin", 0, 528)
    j.op("SetPageOrigin")
    j.sint16("PatternSelectID", 1)
    j.op("SetBrushSource")
    j.rectangle(96, 0, 456, 360)
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def pjl_wrap(body, extra=b""):
    return (UEL + b"@PJL JOB NAME = \"" + SUITE + b"\"\r\n" + extra +
            b"@PJL ENTER LANGUAGE = PCLXL\r\n" + body + UEL + b"@PJL EOJ NAME = \"" + SUITE + b"\"\r\n" + UEL)


def rectangles():
    """Letter page, 96 units an inch: a red box (96,96)-(480,288), a green
    box (192,384)-(384,672) and a blue box (528,96)-(720,960), no pen."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.null_pen()
    for (r, g, b), box in (((255, 0, 0), (96, 96, 480, 288)), ((0, 255, 0), (192, 384, 384, 672)),
                           ((0, 0, 255), (528, 96, 720, 960))):
        j.rgb_brush(r, g, b)
        j.rectangle(*box)
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def paths(little=True):
    """Letter page: a black filled triangle (96,96) (480,96) (96,480) from
    embedded points, a 4-unit grey line (96,600)-(720,600) stroked with a
    null brush, and a filled ellipse in the box (480,700)-(720,940)."""
    j = Job(little)
    j.header()
    j.session_start()
    j.page_start()
    j.null_pen()
    j.rgb_brush(0, 0, 0)
    j.triangle((96, 96), (480, 96), (96, 480))
    j.op("PaintPath")
    j.ubyte("NullBrush", 0)
    j.op("SetBrushSource")
    j.ubyte_array("RGBColor", [128, 128, 128])
    j.op("SetPenSource")
    j.real32("PenWidth", 4.0)
    j.op("SetPenWidth")
    j.op("NewPath")
    j.sint16_xy("Point", 96, 600)
    j.op("SetCursor")
    j.sint16_xy("EndPoint", 720, 600)
    j.op("LinePath")
    j.op("PaintPath")
    j.null_pen()
    j.rgb_brush(0, 0, 255)
    j.sint16_box("BoundingBox", 480, 700, 720, 940)
    j.op("Ellipse")
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out), b"@PJL SET COPIES = 1\r\n@PJL SET USERNAME = \"olvand\"\r\n")


def vector():
    """Letter page: a red page-wide rectangle clipped to (48,48)-(768,1008),
    a blue pie over the upper right quarter of the circle about (216,216) of
    radius 120, and a green 6-unit Bezier stroke from (96,500) through the
    controls (300,400) and (500,700) to (720,600)."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.null_pen()
    j.sint16_box("BoundingBox", 48, 48, 768, 1008)
    j.ubyte("ClipRegion", 0)
    j.op("SetClipRectangle")
    j.rgb_brush(255, 0, 0)
    j.rectangle(0, 0, 816, 1056)
    j.op("SetClipToPage")
    j.rgb_brush(0, 0, 255)
    j.sint16_box("BoundingBox", 96, 96, 336, 336)
    j.sint16_xy("StartPoint", 336, 216)
    j.sint16_xy("EndPoint", 216, 96)
    j.op("Pie")
    j.ubyte("NullBrush", 0)
    j.op("SetBrushSource")
    j.ubyte_array("RGBColor", [0, 255, 0])
    j.op("SetPenSource")
    j.real32("PenWidth", 6.0)
    j.op("SetPenWidth")
    j.op("NewPath")
    j.sint16_xy("Point", 96, 500)
    j.op("SetCursor")
    j.sint16_xy("ControlPoint1", 300, 400)
    j.sint16_xy("ControlPoint2", 500, 700)
    j.sint16_xy("EndPoint", 720, 600)
    j.op("BezierPath")
    j.op("PaintPath")
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def two_sessions():
    """Two sessions of one page each, the second without its own header and
    PJL (it inherits the first's): A4, a grey box (96,96)-(288,288)."""
    j = Job()
    j.header()
    for _ in range(2):
        j.session_start()
        j.page_start(media=2)
        j.null_pen()
        j.rgb_brush(128, 128, 128)
        j.rectangle(96, 96, 288, 288)
        j.op("EndPage")
        j.session_end()
    return pjl_wrap(bytes(j.out))


def outlined():
    """Letter page, shapes with a red brush and a blue pen 8 units wide: a
    rectangle (96,96)-(288,288), an ellipse in (384,96)-(576,288), the pie of
    the upper right quarter of the circle about (192,480) of radius 96, and
    the closed triangle (384,384) (576,384) (384,576) by PaintPath."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.rgb_brush(255, 0, 0)
    j.ubyte_array("RGBColor", [0, 0, 255])
    j.op("SetPenSource")
    j.real32("PenWidth", 8.0)
    j.op("SetPenWidth")
    j.rectangle(96, 96, 288, 288)
    j.sint16_box("BoundingBox", 384, 96, 576, 288)
    j.op("Ellipse")
    j.sint16_box("BoundingBox", 96, 384, 288, 576)
    j.sint16_xy("StartPoint", 288, 480)
    j.sint16_xy("EndPoint", 192, 384)
    j.op("Pie")
    j.triangle((384, 384), (576, 384), (384, 576))
    j.op("CloseSubPath")
    j.op("PaintPath")
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def outlined_ps():
    paths = ("newpath 96 96 moveto 288 96 lineto 288 288 lineto 96 288 lineto closepath",
             "newpath 480 192 96 0 360 arc closepath",
             "newpath 192 480 moveto 192 480 96 270 360 arc closepath",
             "newpath 384 384 moveto 576 384 lineto 384 576 lineto closepath")
    return ps_page(792, "0 setlinejoin 0 setlinecap 10 setmiterlimit 8 setlinewidth\n" + "".join(
        "%s gsave 1 0 0 setrgbcolor fill grestore 0 0 1 setrgbcolor stroke\n" % p for p in paths))


def cut(pages=3):
    """Three pages of the grey box of two_sessions, the job cut short in the
    middle of the third page's rectangle: no end of page, session or job."""
    j = Job()
    j.header()
    j.session_start()
    for n in range(pages):
        j.page_start()
        j.null_pen()
        j.rgb_brush(128, 128, 128)
        if n == pages - 1:
            j.sint16_box("BoundingBox", 96, 96, 288, 288)
            head = UEL + b"@PJL JOB NAME = \"" + SUITE + b"\"\r\n@PJL ENTER LANGUAGE = PCLXL\r\n"
            return head + bytes(j.out[:-3])
        j.rectangle(96, 96, 288, 288)
        j.op("EndPage")


# Solid rectangles under raster operations, over a cyan band and white
# paper: (code, brush, paint transparent) for each column. Paint
# transparency clears white paint where the source marks, for codes that
# read the source.
ROP_CASES = [(0xF0, (255, 255, 0), 0), (0x5A, (255, 255, 0), 0), (0xA0, (255, 255, 0), 0),
             (0xFA, (255, 0, 0), 0), (0x0F, (255, 255, 0), 0), (0x55, (255, 255, 0), 0), (0x00, (255, 255, 0), 0),
             (0xCC, (255, 255, 0), 0), (0x66, (255, 0, 255), 0), (0xFC, (255, 255, 255), 1),
             (0x5A, (0, 255, 0), 1)]
BAND = (0, 255, 255)


def rop_columns():
    for i, case in enumerate(ROP_CASES):
        x = 20 + i * 70
        yield case, (x, 400, x + 50, 656)


def rop3(code, p, s, d):
    """One 8-bit channel through the code's truth table (bit P*4 + S*2 + D)."""
    out = 0
    for bit in range(8):
        index = ((p >> bit) & 1) << 2 | ((s >> bit) & 1) << 1 | ((d >> bit) & 1)
        out |= ((code >> index) & 1) << bit
    return out


def rops():
    """Letter page: a cyan band over the top half, then one rectangle a
    column under each code of ROP_CASES, half on the band, half on the
    paper. A filled path's source is black."""
    j = Job()
    j.header()
    j.session_start()
    j.page_start()
    j.null_pen()
    j.rgb_brush(*BAND)
    j.rectangle(0, 0, 816, 528)
    for (code, brush, transparent), box in rop_columns():
        j.ubyte("ROP3", code)
        j.op("SetROP")
        j.ubyte("TxMode", transparent)
        j.op("SetPaintTxMode")
        j.rgb_brush(*brush)
        j.rectangle(*box)
    j.op("EndPage")
    j.session_end()
    return pjl_wrap(bytes(j.out))


def rop_expectations():
    """Lines of "x y r g b": points in 1/96 inch and the colour there."""
    lines = []
    for (code, brush, transparent), (x1, y1, x2, y2) in rop_columns():
        for y, backdrop in ((450, BAND), (600, (255, 255, 255))):
            if transparent and brush == (255, 255, 255):
                colour = backdrop
            else:
                colour = tuple(rop3(code, p, 0, d) for p, d in zip(brush, backdrop))
            lines.append("%d %d %d %d %d" % ((x1 + x2) // 2, y, *colour))
    return "\n".join(lines) + "\n"


# The PostScript twins: the same page in points, user space turned to the
# jobs' own (96 units an inch, origin at the top left, y down).
def ps_page(height_points, *bodies, width_points=612):
    out = ("%!PS-Adobe-3.0\n%%Title: " + SUITE.decode() + "\n"
           "<< /PageSize [" + str(width_points) + " " + str(height_points) + "] >> setpagedevice\n")
    for body in bodies:
        out += "0 " + str(height_points) + " translate 0.75 -0.75 scale\n" + body + "showpage\n"
    return out


def ps_box(rgb, x1, y1, x2, y2):
    r, g, b = (v / 255 for v in rgb)
    return "%g %g %g setrgbcolor %d %d %d %d rectfill\n" % (r, g, b, x1, y1, x2 - x1, y2 - y1)


def rectangles_ps():
    return ps_page(792, ps_box((255, 0, 0), 96, 96, 480, 288) + ps_box((0, 255, 0), 192, 384, 384, 672) +
                   ps_box((0, 0, 255), 528, 96, 720, 960))


def paths_ps():
    return ps_page(792, "0 setgray newpath 96 96 moveto 480 96 lineto 96 480 lineto closepath fill\n"
                        "0.501961 setgray 4 setlinewidth newpath 96 600 moveto 720 600 lineto stroke\n"
                        "0 0 1 setrgbcolor gsave 600 820 translate 120 120 scale newpath 0 0 1 0 360 arc fill grestore\n")


def vector_ps():
    return ps_page(792, "1 0 0 setrgbcolor 48 48 720 960 rectfill\n"
                        "0 0 1 setrgbcolor newpath 216 216 moveto 216 216 120 270 360 arc closepath fill\n"
                        "0 1 0 setrgbcolor 6 setlinewidth newpath 96 500 moveto 300 400 500 700 720 600 curveto stroke\n")


def two_by_two_ps(x, y, size):
    return ("gsave %d %d translate %d %d scale 2 2 8 [2 0 0 2 0 0] "
            "{<ff000000ff000000ffffffff>} false 3 colorimage grestore\n" % (x, y, size, size))


def user_streams_ps():
    return ps_page(792, ps_box((255, 0, 0), 96, 96, 288, 288) + ps_box((0, 255, 0), 384, 96, 576, 288) +
                   ps_box((0, 0, 255), 384, 384, 576, 576) + two_by_two_ps(96, 672, 192))


def images_ps():
    return ps_page(792, two_by_two_ps(96, 96, 384))


def bitmap_font_ps():
    glyphs = bitmap_glyphs()
    body = "0.32 0.32 scale 0 setgray\n"
    printer = line_printer_glyphs()
    text, x, y, advance = LINE_PRINTER_TEXT
    lines = BITMAP_TEXT + [(text, x, y, [advance] * len(text))]
    for codes, x, y, advances in lines:
        for code, advance in zip(codes, advances):
            left, top, width, height, rows = glyphs[code] if codes != text else printer[code]
            if width == 0 or height == 0:
                x += advance
                continue
            data = b"".join(rows).hex()
            body += ("gsave %d %d translate %d %d scale %d %d true [%d 0 0 %d 0 0] {<%s>} imagemask grestore\n" %
                     (x + left, y - top, width, height, width, height, width, height, data))
            x += advance
    return ps_page(792, body)


# The faces gs draws for the resident names: the same Debian designs.
PS_FACES = {b"Courier": "NimbusMonoPS-Regular", b"Helvetica": "NimbusSans-Regular", b"Times Roman": "NimbusRoman-Regular",
            b"Arial": "NimbusSans-Regular"}


def resident_fonts_ps():
    body = "0.32 0.32 scale 0 setgray\n"
    for font, text, x, y, size, advance in RESIDENT_TEXT:
        body += "/%s findfont [%d 0 0 %d 0 0] makefont setfont %d %d moveto (%s) [%s] xshow\n" % (
            PS_FACES[font], size, -size, x, y, text.decode(), " ".join([str(advance)] * len(text)))
    font, text, x, y, size, advance = OUTLINE_TEXT
    body += "1 0 0 setrgbcolor /%s findfont [%d 0 0 %d 0 0] makefont setfont newpath\n" % (PS_FACES[font], size, -size)
    for i, c in enumerate(text.decode()):
        body += "%d %d moveto (%s) true charpath\n" % (x + i * advance, y, c)
    body += "fill\n"
    return ps_page(792, body)


def two_by_two_tile_ps(name, x, y, size):
    """Defines name as a tiling pattern of the 2 x 2 image, size units a
    tile, from (x, y) of the current user space."""
    return ("/%s << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 %d %d] /XStep %d /YStep %d\n"
            "/PaintProc { pop %s } >> [1 0 0 1 %d %d] makepattern def\n"
            % (name, size, size, size, size, two_by_two_ps(0, 0, size), x, y))


def raster_pattern_ps():
    return ps_page(792, two_by_two_tile_ps("small", 0, 0, 48) + two_by_two_tile_ps("large", 12, 36, 96) +
                   "small setpattern 96 96 360 360 rectfill\n"
                   "large setpattern 528 96 192 384 rectfill\n"
                   "0 528 translate small setpattern 96 0 360 360 rectfill\n")


def two_sessions_ps():
    page = ps_box((128, 128, 128), 96, 96, 288, 288)
    # A4 in points, exactly: whole points would round to another pixel size.
    return ps_page(841.8898, page, page, width_points=595.2756)


TWINS = {
    "rectangles.pxl": rectangles_ps,
    "paths.pxl": paths_ps,
    "paths-high-byte-first.pxl": paths_ps,
    "two-sessions.pxl": two_sessions_ps,
    "vector.pxl": vector_ps,
    "streams.pxl": user_streams_ps,
    "images.pxl": images_ps,
    "raster-pattern.pxl": raster_pattern_ps,
    "bitmapfont.pxl": bitmap_font_ps,
    "residentfonts.pxl": resident_fonts_ps,
    "truetypefont.pxl": truetype_font_pdf,
    "outlined.pxl": outlined_ps,
}

JOBS = {
    "rectangles.pxl": rectangles,
    "paths.pxl": paths,
    "paths-high-byte-first.pxl": lambda: paths(little=False),
    "two-sessions.pxl": two_sessions,
    "vector.pxl": vector,
    "streams.pxl": user_streams,
    "images.pxl": images,
    "raster-pattern.pxl": raster_pattern,
    "bitmapfont.pxl": bitmap_font,
    "residentfonts.pxl": resident_fonts,
    "truetypefont.pxl": truetype_font,
    "outlined.pxl": outlined,
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in JOBS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(build())
        twin = TWINS[name]()
        # A twin is PostScript, or a PDF where the drawing needs an embedded font program.
        with open(os.path.join(out, name[:-4] + (".pdf" if twin.startswith("%PDF") else ".ps")), "w") as f:
            f.write(twin)
    with open(os.path.join(out, "cut.pxl"), "wb") as f:
        f.write(cut())
    with open(os.path.join(out, "rops.pxl"), "wb") as f:
        f.write(rops())
    with open(os.path.join(out, "rops.txt"), "w") as f:
        f.write(rop_expectations())


if __name__ == "__main__":
    main()
