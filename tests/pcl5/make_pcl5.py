#!/usr/bin/env python3
"""Writes the PCL5 test jobs: small pages of rectangles and raster graphics
in PJL wrappers whose JOB NAME names the suite, so that the tool takes them,
and for each job the same drawing as PostScript (<name>.ps), for a renderer
of PostScript to compare with.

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

    def __init__(self, size=2, top_margin_zero=True, orientation=None):
        """orientation, when given, is sent (it lasts past the page): 0
        portrait, 1 landscape."""
        self.size = size
        self.width, self.height, self.offset = SIZES[size]
        # In landscape the twin's page is the sheet turned a quarter, the
        # logical page the same offset in from its left edge.
        if orientation == 1:
            self.width, self.height = self.height, self.width
        self.top = 0.0 if top_margin_zero else 0.5
        self.pcl = (cmd(b"&l", size, b"A") + (cmd(b"&l", orientation, b"O") if orientation is not None else b"") +
                    (cmd(b"&l", 0, b"E") if top_margin_zero else b""))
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


def landscape():
    # Letter in landscape, then a portrait page: a bar near the top left of
    # the landscape page, a small box near its bottom right, one box on the
    # portrait page.
    p = Page(2, orientation=1)
    p.rect(300, 300, 600, 300)
    p.rect(2700, 2100, 150, 150)
    q = Page(2, orientation=0)
    q.rect(300, 300, 300, 300)
    return job([p, q])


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
    return job([p])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in (("rectangles", rectangles), ("pages", pages), ("raster", raster),
                        ("landscape", landscape)):
        pcl, ps = build()
        with open(os.path.join(out, name + ".pcl"), "wb") as f:
            f.write(pcl)
        with open(os.path.join(out, name + ".ps"), "wb") as f:
            f.write(ps)


if __name__ == "__main__":
    main()
