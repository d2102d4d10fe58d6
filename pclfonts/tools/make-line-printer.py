#!/usr/bin/python3
"""Writes the built-in line printer font: a PCL5 bitmap soft font drawn from
NimbusMonoPS-Regular (fonts-urw-base35) at 300 dots per inch in 18 x 38 dot
cells, as one font header (ESC ) s # W, descriptor format 0 and a comment) and, for every
character, ESC * c # E and ESC ( s # W (character descriptor format 4,
class 1, then the raster).

Characters are numbered by the MSL numbers of the resident symbol sets,
which are the Unicode values of their codes (pclfonts/symbolsetdata.cpp);
each is drawn from the Unicode character of its number. Characters the face
lacks are left out. Needs Debian's python3-pil and fonts-urw-base35; the
build does not run it.

    make-line-printer.py <symbolsetdata.cpp> <output file>
"""
import re
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

FACE = "/usr/share/fonts/opentype/urw-base35/NimbusMonoPS-Regular.otf"
CELL_WIDTH, CELL_HEIGHT = 18, 38
# The baseline's distance from the cell's top, and the em in dots (0.6 em is the cell's pitch).
BASELINE, EM = 28, 30
# The font's height in quarter dots and 1024ths of a dot (8.5 points), which selection by height compares.
HEIGHT, HEIGHT_EXTENDED = 141, 171
NAME = b"Line Printer    "
# The header's comment after the 64-byte descriptor, blank-padded to 135 bytes.
COMMENT = (b"Line printer font: fixed pitch, 16.67 characters per inch, 8.5 points, 300 dots per inch, "
           b"characters numbered by MSL number.").ljust(135)


def msl_numbers(source):
    text = open(source).read()
    table = text[text.index("kCodes"):]
    table = table[:table.index("};")]
    values = {int(v, 16) for v in re.findall(r"0x([0-9A-Fa-f]{4})", table)}
    return sorted(v for v in values if v >= 0x20 and v != 0xFFFF and not 0x7F <= v < 0xA0 and not 0xD800 <= v < 0xE000)


def draw(font, ch):
    """The character's ink inside its cell: (left, top, width, height, rows)."""
    image = Image.new("1", (CELL_WIDTH, CELL_HEIGHT), 0)
    ImageDraw.Draw(image).text((0, BASELINE), ch, font=font, fill=1, anchor="ls")
    box = image.getbbox()
    if box is None:
        return 0, 0, 0, 0, b""
    x0, y0, x1, y1 = box
    rows = []
    for y in range(y0, y1):
        bits = 0
        for x in range(x0, x1):
            bits = bits << 1 | (1 if image.getpixel((x, y)) else 0)
        width = x1 - x0
        bits <<= (-width) % 8
        rows.append(bits.to_bytes((width + 7) // 8, "big"))
    return x0, BASELINE - y0, x1 - x0, y1 - y0, b"".join(rows)


def header(count):
    # Descriptor format 0: size, format, font type 10 (16-bit codes of MSL numbers), baseline, cell,
    # orientation, spacing (fixed), symbol set 0N, pitch and height (8.5 points) in quarter dots, underline
    # distance and thickness, then the name; then the x-height, text size, code range and height extension.
    h = struct.pack(">HBBHHHHBBHHHHBBBBHBBbBBB", 64, 0, 10, 0, BASELINE, CELL_WIDTH, CELL_HEIGHT, 0, 0, 14,
                    CELL_WIDTH * 4, HEIGHT, 0, 0, 0, 0, 0, 0, 0, 0, -6, 3, 0, 0)
    h += bytes(48 - len(h)) + NAME
    # x-height, text height and width, first and last code, and the height's extension to 8.5 points.
    h = bytearray(h)
    h[20:22] = struct.pack(">H", 68)
    h[32:40] = struct.pack(">HHHH", 169, CELL_WIDTH * 4, 33, 9471)
    h[41] = HEIGHT_EXTENDED
    return bytes(h)


def main():
    source, out = sys.argv[1], sys.argv[2]
    font = ImageFont.truetype(FACE, EM)
    # A character the face lacks draws its notdef, as a private-use value does.
    missing = draw(font, "\ue000")
    chars = []
    for number in msl_numbers(source):
        ch = chr(number)
        drawn = draw(font, ch)
        if drawn == missing and number != 0x20 and drawn[4]:
            continue
        if not drawn[4] and not ch.isspace() and number not in (0xA0,):
            continue
        chars.append((number, drawn))
    block = b"\x1b)s%dW" % (64 + len(COMMENT)) + header(len(chars)) + COMMENT
    for number, (left, top, width, height, raster) in chars:
        descriptor = struct.pack(">BBBBBBhhHHh", 4, 0, 14, 1, 0, 0, left, top, width, height, CELL_WIDTH * 4)
        block += b"\x1b*c%dE" % number + b"\x1b(s%dW" % (len(descriptor) + len(raster)) + descriptor + raster
    with open(out, "wb") as f:
        f.write(block)
    print("%d characters, %d bytes" % (len(chars), len(block)))


if __name__ == "__main__":
    main()
