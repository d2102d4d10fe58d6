#!/usr/bin/env python3
"""Writes the PCL5 test jobs: small pages of rectangles and raster graphics
in PJL wrappers whose JOB NAME names the suite, so that the tool takes them,
and for each job the same drawing as PostScript (<name>.ps), for a renderer
of PostScript to compare with; and two PRN jobs (see printer_jobs).

    make_pcl5.py <output directory>

PCL positions are in PCL units (300 an inch) from the logical page, which
starts 0.25 inch in from the left edge of a Letter or Legal sheet and
0.2367 inch in on A4, and from the top margin (0 after ESC & l 0 E, half
an inch by default)."""
import os
import sys

SUITE = b"Olvand PDF Output Test Suite"
UEL = b"\x1b%-12345X"
ESC = b"\x1b"

# Sheet sizes (points) and logical page offsets (inches) by PCL page size.
SIZES = {2: (612, 792, 0.25), 26: (595.2755905511812, 841.8897637795276, 0.236667), 3: (612, 1008, 0.25)}


def pjl(body):
    head = UEL + b"@PJL JOB NAME = \"" + SUITE + b"\"\r\n@PJL ENTER LANGUAGE = PCL\r\n"
    return head + body + UEL + b"@PJL EOJ\r\n" + UEL


def cmd(prefix, value, term):
    return ESC + prefix + str(value).encode() + term


def packbits(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 2:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        j = i
        while j < len(data) and j - i < 128 and not (j + 1 < len(data) and data[j + 1] == data[j]):
            j += 1
        j = max(j, i + 1)
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out)


class Page:
    """One page of a job and its PostScript twin."""

    def __init__(self, size=2, top_margin_zero=True):
        self.size = size
        self.width, self.height, self.offset = SIZES[size]
        self.top = 0.0 if top_margin_zero else 0.5
        self.pcl = cmd(b"&l", size, b"A") + (cmd(b"&l", 0, b"E") if top_margin_zero else b"")
        self.ps = []

    def place(self, x, y):
        """PCL units to PostScript points from the bottom left."""
        return (self.offset + x / 300.0) * 72, self.height - (self.top + y / 300.0) * 72

    def rect(self, x, y, w, h, fill=0, decipoints=False):
        self.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y")
        if decipoints:
            self.pcl += ESC + b"*c" + str(w).encode() + b"h" + str(h).encode() + b"v" + str(fill).encode() + b"P"
            w, h = w * 300 / 720.0, h * 300 / 720.0
        else:
            self.pcl += ESC + b"*c" + str(w).encode() + b"a" + str(h).encode() + b"b" + str(fill).encode() + b"P"
        px, py = self.place(x, y)
        gray = 1 if fill == 1 else 0
        self.ps.append("%g setgray %.4f %.4f %.4f %.4f rectfill" % (gray, px, py - h * 72 / 300.0, w * 72 / 300.0,
                                                                    h * 72 / 300.0))

    def fill(self, x, y, w, h, pcl, kind, colour=None, cell=None, cell_width=0, white=False):
        """A rectangle in PCL units filled (ESC * c # P of the kind) after the given commands: with the
        colour (RGB, 0 to 1), white, or a 1-bit cell (rows of bytes) tiled
        from the top left of the logical page at 300 dpi; the twin paints the
        cell's ink as an imagemask of the whole rectangle."""
        self.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + pcl
        self.pcl += ESC + b"*c" + str(w).encode() + b"a" + str(h).encode() + b"b" + str(kind).encode() + b"P"
        px, py = self.place(x, y)
        sw, sh = w * 72 / 300.0, h * 72 / 300.0
        if cell is None:
            r, g, b = (1, 1, 1) if white else colour
            self.ps.append("%g %g %g setrgbcolor %.4f %.4f %.4f %.4f rectfill" % (r, g, b, px, py - sh, sw, sh))
            return
        row_bytes = (cell_width + 7) // 8
        rows = len(cell) // row_bytes
        top = int(round(self.top * 300))
        mask = bytearray()
        for yy in range(h):
            cy = (y + yy + top) % rows
            bits = 0
            line = bytearray()
            for xx in range(w):
                cx = (x + xx) % cell_width
                bit = (cell[cy * row_bytes + cx // 8] >> (7 - cx % 8)) & 1
                bits = (bits << 1) | bit
                if xx % 8 == 7:
                    line.append(bits)
                    bits = 0
            if w % 8:
                line.append(bits << (8 - w % 8))
            mask += line
        r, g, b = colour or (0, 0, 0)
        self.ps.append("gsave %g %g %g setrgbcolor %.4f %.4f translate %.4f %.4f scale %d %d true [%d 0 0 -%d 0 %d] "
                       "{<%s>} imagemask grestore" % (r, g, b, px, py - sh, sw, sh, w, h, w, h, h, bytes(mask).hex()))

    def mono_raster(self, x, y, rows, width, resolution, modes):
        """Rows of bits (1 black), each sent in the mode of its index."""
        self.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + cmd(b"*t", resolution, b"R")
        self.pcl += cmd(b"*r", width, b"S") + cmd(b"*r", len(rows), b"T") + cmd(b"*r", 1, b"A")
        seed = None
        for i, row in enumerate(rows):
            mode = modes[i % len(modes)]
            if mode == 3 and seed is not None:
                data = bytearray()
                # Replace every byte that changed, one byte a command.
                last = 0
                for k, (a, b) in enumerate(zip(seed, row)):
                    if a != b:
                        offset = k - last
                        if offset >= 31:
                            data.append(31)
                            rest = offset - 31
                            while rest >= 255:
                                data.append(255)
                                rest -= 255
                            data.append(rest)
                        else:
                            data.append(offset)
                        data.append(b)
                        last = k + 1
                data = bytes(data)
            elif mode == 3:
                mode, data = 0, row
            elif mode == 2:
                data = packbits(row)
            elif mode == 1:
                data = b"".join(bytes([0, v]) for v in row)
            else:
                data = row
            self.pcl += cmd(b"*b", mode, b"M") + cmd(b"*b", len(data), b"W") + data
            seed = row
        self.pcl += ESC + b"*rC"
        px, py = self.place(x, y)
        w, h = width * 72.0 / resolution, len(rows) * 72.0 / resolution
        # PostScript takes 1 as white: the twin draws the complement.
        inverted = bytes(255 - v for v in b"".join(rows)).hex()
        self.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d 1 [%d 0 0 -%d 0 %d] {<%s>} image grestore" %
                       (px, py - h, w, h, width, len(rows), width, len(rows), len(rows), inverted))

    def adaptive_raster(self, x, y, entries, width, resolution):
        """A 1-bit image in one adaptive block: entries of (command, rows or
        count); commands 0 to 3 carry one row each, 4 blank rows and 5 repeats
        of the last row. The twin draws the rows the generator expands."""
        row_bytes = (width + 7) // 8
        block = bytearray()
        rows = []
        seed = bytes(row_bytes)
        for command, value in entries:
            if command == 4:
                block += bytes([4]) + value.to_bytes(2, "big")
                seed = bytes(row_bytes)
                rows += [seed] * value
            elif command == 5:
                block += bytes([5]) + value.to_bytes(2, "big")
                rows += [seed] * value
            else:
                data = packbits(value) if command == 2 else value
                block += bytes([command]) + len(data).to_bytes(2, "big") + data
                seed = value
                rows.append(value)
        self.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + cmd(b"*t", resolution, b"R")
        self.pcl += cmd(b"*r", width, b"S") + cmd(b"*r", len(rows), b"T") + cmd(b"*r", 1, b"A")
        self.pcl += cmd(b"*b", 5, b"M") + cmd(b"*b", len(block), b"W") + bytes(block) + ESC + b"*rC"
        px, py = self.place(x, y)
        w, h = width * 72.0 / resolution, len(rows) * 72.0 / resolution
        inverted = bytes(255 - v for v in b"".join(rows)).hex()
        self.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d 1 [%d 0 0 -%d 0 %d] {<%s>} image grestore" %
                       (px, py - h, w, h, width, len(rows), width, len(rows), len(rows), inverted))

    def rgb_raster(self, x, y, rows, width, resolution):
        """Rows of RGB bytes, sent in mode 2 as the PCL5 output writes them."""
        self.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + cmd(b"*t", resolution, b"R")
        self.pcl += ESC + b"*v6W" + bytes([0, 3, 0, 8, 8, 8])
        self.pcl += cmd(b"*r", width, b"S") + cmd(b"*r", len(rows), b"T") + ESC + b"*r1A" + ESC + b"*b2M"
        for row in rows:
            data = packbits(row)
            self.pcl += cmd(b"*b", len(data), b"W") + data
        self.pcl += ESC + b"*rC"
        px, py = self.place(x, y)
        w, h = width * 72.0 / resolution, len(rows) * 72.0 / resolution
        self.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d 8 [%d 0 0 -%d 0 %d] {<%s>} false 3 "
                       "colorimage grestore" % (px, py - h, w, h, width, len(rows), width, len(rows), len(rows),
                                                b"".join(rows).hex()))


def job(pages):
    pcl = ESC + b"E"
    ps = ["%!PS-Adobe-3.0"]
    for p in pages:
        pcl += p.pcl + b"\x0c"
        ps.append("<< /PageSize [%g %g] >> setpagedevice" % (p.width, p.height))
        ps += p.ps
        ps.append("showpage")
    pcl += ESC + b"E"
    return pjl(pcl), ("\n".join(ps) + "\n").encode()


def rectangles():
    # A 2 x 1 inch bar with a white hole, and a bar given in decipoints.
    p = Page(2)
    p.rect(300, 300, 600, 300)
    p.rect(450, 375, 150, 150, fill=1)
    p.rect(300, 900, 720, 360, decipoints=True)
    return job([p])


def pages():
    # Letter, A4 with the default top margin, then Legal: one box each.
    out = []
    for size, zero in ((2, True), (26, False), (3, True)):
        p = Page(size, zero)
        p.rect(150 * len(out), 150, 300, 300)
        out.append(p)
    return job(out)


def raster():
    # A checkerboard of 8-pixel squares at 100 dpi, rows sent in modes 0, 1, 2
    # and 3 in turn, and RGB stripes at 100 dpi in mode 2.
    p = Page(2)
    rows = []
    for y in range(64):
        bits = bytes((0xFF if ((x + y // 8) % 2 == 0) else 0x00) for x in range(8))
        rows.append(bits)
    p.mono_raster(300, 300, rows, 64, 100, [0, 1, 2, 3])
    colours = [(255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 255, 255), (40, 40, 40)]
    rgb_rows = []
    for y in range(30):
        row = bytearray()
        for x in range(50):
            row += bytes(colours[(x // 10) % len(colours)])
        rgb_rows.append(bytes(row))
    p.rgb_raster(300, 750, rgb_rows, 50, 100)
    # 8-bit indices through a palette of the eight default colours and two assigned ones.
    eight = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255),
             (255, 255, 255), (200, 100, 50), (30, 60, 90)]
    p.pcl += ESC + b"*v6W" + bytes([0, 1, 8, 8, 8, 8])
    for index in (8, 9):
        r, g, b = eight[index]
        p.pcl += ESC + b"*v" + str(r).encode() + b"a" + str(g).encode() + b"b" + str(b).encode() + b"c" + \
            str(index).encode() + b"I"
    p.pcl += cmd(b"*p", 900, b"X") + cmd(b"*p", 750, b"Y") + cmd(b"*t", 100, b"R")
    p.pcl += cmd(b"*r", 40, b"S") + cmd(b"*r", 20, b"T") + ESC + b"*r1A" + ESC + b"*b0M"
    indexed = []
    for y in range(20):
        row = bytes(((x // 4) + y // 10) % 10 for x in range(40))
        p.pcl += cmd(b"*b", len(row), b"W") + row
        indexed.append(b"".join(bytes(eight[i]) for i in row))
    p.pcl += ESC + b"*rC"
    px, py = p.place(900, 750)
    p.ps.append("gsave %.4f %.4f translate %.4f %.4f scale 40 20 8 [40 0 0 -20 0 20] {<%s>} false 3 colorimage "
                "grestore" % (px, py - 20 * 0.72, 40 * 0.72, 20 * 0.72, b"".join(indexed).hex()))
    # Direct by plane: red, green and blue planes of one bit, each row's planes in PackBits.
    p.pcl += ESC + b"*v6W" + bytes([0, 2, 1, 1, 1, 1]) + cmd(b"*p", 1500, b"X") + cmd(b"*p", 750, b"Y")
    p.pcl += cmd(b"*r", 32, b"S") + cmd(b"*r", 16, b"T") + ESC + b"*r1A" + ESC + b"*b2M"
    planar = []
    for y in range(16):
        pixels = [((x // 4) + (y // 4)) % 8 for x in range(32)]
        for k in range(3):
            bits = bytes(sum(((pixels[x * 8 + j] >> k) & 1) << (7 - j) for j in range(8)) for x in range(4))
            data = packbits(bits)
            p.pcl += cmd(b"*b", len(data), b"W" if k == 2 else b"V") + data
        planar.append(b"".join(bytes(255 if (v >> k) & 1 else 0 for k in range(3)) for v in pixels))
    p.pcl += ESC + b"*rC"
    px, py = p.place(1500, 750)
    p.ps.append("gsave %.4f %.4f translate %.4f %.4f scale 32 16 8 [32 0 0 -16 0 16] {<%s>} false 3 colorimage "
                "grestore" % (px, py - 16 * 0.72, 32 * 0.72, 16 * 0.72, b"".join(planar).hex()))
    # An adaptive block: stripes in PackBits and unencoded rows, repeats and blank rows,
    # in black and white again after the RGB image.
    p.pcl += cmd(b"*r", 1, b"U")
    stripe = bytes([0xF0, 0x0F] * 4)
    p.adaptive_raster(300, 1200, [(2, stripe), (5, 7), (4, 4), (0, bytes([0xFF] * 8)), (5, 3), (2, stripe[::-1]),
                                  (5, 5)], 64, 100)
    return job([p])


SHADING4 = bytes([0x40, 0x04, 0x0E, 0x0E, 0x04, 0x40, 0xE0, 0xE0])
HATCH3 = b"".join(v.to_bytes(2, "big") for v in (0x8001, 0x0003, 0x0006, 0x000C, 0x0018, 0x0030, 0x0060, 0x00C0,
                                                 0x0180, 0x0300, 0x0600, 0x0C00, 0x1800, 0x3000, 0x6000, 0xC000))
HATCH6 = b"".join(v.to_bytes(2, "big") for v in (0x8001, 0xC003, 0x6006, 0x300C, 0x1818, 0x0C30, 0x0660, 0x03C0,
                                                 0x0180, 0x03C0, 0x0660, 0x0C30, 0x1818, 0x300C, 0x6006, 0xC003))
HATCH5 = b"".join((0xFFFF if r in (7, 8) else 0x0180).to_bytes(2, "big") for r in range(16))
USER = bytes([0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F])


def patterns():
    # Shaded, cross-hatched and user-patterned squares, colour fills from the
    # simple RGB palette, a white fill cut into a black bar, and a rectangle
    # right of the logical page that draws nothing.
    p = Page(2)
    p.fill(300, 300, 300, 300, cmd(b"*c", 25, b"G"), 2, cell=SHADING4, cell_width=8)
    p.fill(750, 300, 300, 300, cmd(b"*c", 3, b"G"), 3, cell=HATCH3, cell_width=16)
    p.fill(1200, 300, 300, 300, cmd(b"*c", 6, b"G"), 3, cell=HATCH6, cell_width=16)
    user = cmd(b"*c", 7, b"G") + cmd(b"*c", 8 + len(USER), b"W") + bytes([0, 0, 1, 0, 0, 8, 0, 8]) + USER
    p.fill(300, 750, 300, 300, user, 4, cell=USER, cell_width=8)
    p.fill(750, 750, 300, 300, cmd(b"*r", 3, b"U") + cmd(b"*v", 2, b"S"), 0, colour=(0, 1, 0))
    p.fill(1200, 750, 300, 300, cmd(b"*v", 5, b"S"), 0, colour=(1, 0, 1))
    p.fill(1650, 750, 300, 300, cmd(b"*c", 5, b"G") + cmd(b"*v", 1, b"S"), 3, cell=HATCH5, cell_width=16,
           colour=(1, 0, 0))
    # Back to black and white: index 1 black, index 0 white.
    p.fill(300, 1200, 900, 300, cmd(b"*r", 1, b"U") + cmd(b"*v", 1, b"S"), 0, colour=(0, 0, 0))
    p.fill(450, 1275, 300, 150, cmd(b"*v", 0, b"S"), 0, white=True)
    p.pcl += cmd(b"*p", 2600, b"X") + cmd(b"*p", 1600, b"Y") + ESC + b"*c300a300b0P"
    return job([p])


def printer_jobs(out):
    """PRN jobs: plain.prn, a plain PostScript file naming the suite (its twin
    plain.ps is the same file), and mixed.prn, a PCL5 part then a PostScript
    part behind PJL, whose JOB NAME names the suite but which carries no
    document information."""
    p = Page(2)
    p.rect(300, 300, 900, 600)
    lines = ["%!PS-Adobe-3.0", "%%Title: " + SUITE.decode() + ": plain printer job", "%%EndComments",
             "[ /Title (" + SUITE.decode() + ": plain printer job) /DOCINFO pdfmark",
             "<< /PageSize [612 792] >> setpagedevice"] + p.ps + ["showpage"]
    plain = ("\n".join(lines) + "\n").encode()
    for name in ("plain.prn", "plain.ps"):
        with open(os.path.join(out, name), "wb") as f:
            f.write(plain)
    pcl, _ = rectangles()
    mixed = pcl + b"@PJL ENTER LANGUAGE = POSTSCRIPT\r\n" + plain + UEL
    with open(os.path.join(out, "mixed.prn"), "wb") as f:
        f.write(mixed)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in (("rectangles", rectangles), ("pages", pages), ("raster", raster), ("patterns", patterns)):
        pcl, ps = build()
        with open(os.path.join(out, name + ".pcl"), "wb") as f:
            f.write(pcl)
        with open(os.path.join(out, name + ".ps"), "wb") as f:
            f.write(ps)
    printer_jobs(out)


if __name__ == "__main__":
    main()
