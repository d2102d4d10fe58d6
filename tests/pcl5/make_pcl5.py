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
import struct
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


class Plot:
    """An HP-GL/2 plot in a picture frame 8 by 10 inches at the top left of
    a Letter page's logical page, and its PostScript twin: plotter units
    (1016 an inch, y upwards) from the frame's lower left corner."""

    def __init__(self):
        self.page = Page(2)
        self.page.pcl += cmd(b"*p", 0, b"X") + cmd(b"*p", 0, b"Y") + cmd(b"*c", 0, b"T")
        self.page.pcl += cmd(b"*c", 5760, b"X") + cmd(b"*c", 7200, b"Y") + ESC + b"%0BIN;"
        self.x0, self.y0 = self.page.offset * 72, self.page.height - 10 * 72
        self.hpgl = b""
        self.page.ps.append("5 setmiterlimit")

    def pt(self, x, y):
        return "%.4f %.4f" % (self.x0 + x * 72 / 1016.0, self.y0 + y * 72 / 1016.0)

    def width(self, mm):
        return mm * 40 * 72 / 1016.0

    def stroke(self, points, mm=0.35, cap=0, join=0, dash=None, closed=False):
        ps = "%g setlinewidth %d setlinecap %d setlinejoin " % (self.width(mm), cap, join)
        ps += "[%s] 0 setdash " % " ".join("%.4f" % (d * 72 / 1016.0) for d in (dash or []))
        ps += "newpath %s moveto " % self.pt(*points[0])
        ps += " ".join("%s lineto" % self.pt(*q) for q in points[1:])
        self.page.ps.append(ps + (" closepath" if closed else "") + " stroke")

    def fill(self, subpaths, evenodd=True):
        ps = "newpath "
        for sp in subpaths:
            ps += "%s moveto " % self.pt(*sp[0]) + " ".join("%s lineto" % self.pt(*q) for q in sp[1:]) + " closepath "
        self.page.ps.append(ps + ("eofill" if evenodd else "fill"))

    def done(self):
        self.page.pcl += self.hpgl + ESC + b"%0A"
        return self.page


def chords(cx, cy, sx, sy, sweep, chord, policy):
    """The chord vertices of an arc from (sx, sy) about (cx, cy)."""
    import math
    a = abs(sweep)
    k = int(a / chord)
    if k == 0:
        n, step = 1, a
    elif a == k * chord:
        n, step = k, chord
    else:
        excess = (a / k - chord) / chord
        keep = excess <= 1 / 119.0 if policy == 1 else excess < 1 / 119.0 if policy == 2 else False
        n, step = (k, a / k) if keep else (k + 1, a / (k + 1))
    t = math.radians(math.copysign(step, sweep))
    vx, vy, out = sx - cx, sy - cy, []
    for _ in range(n):
        vx, vy = vx * math.cos(t) - vy * math.sin(t), vx * math.sin(t) + vy * math.cos(t)
        out.append((cx + vx, cy + vy))
    return out


def plots():
    # Pens of three widths with butt, round and square ends, a dashed line,
    # even-odd and non-zero stars, a filled rectangle, a circle, an arc and
    # a wedge. A PCL square drawn before the plot leaves the plot in place.
    p = Plot()
    enter = ESC + b"%0BIN;"
    p.page.pcl = p.page.pcl[:-len(enter)]
    p.page.rect(2250, 2850, 60, 60)
    p.page.pcl += enter
    for i, (mm, la, cap, join) in enumerate(((0.35, b"", 0, 0), (1.0, b"LA1,4,2,4;", 1, 1), (2.0, b"LA1,2,2,5;", 2, 2))):
        y = 9000 - i * 900
        pts = [(800, y), (3000, y), (3600, y - 600)]
        p.hpgl += la + b"PW%g;PA800,%d;PD3000,%d,3600,%d;PU;" % (mm, y, y, y - 600)
        p.stroke(pts, mm, cap, join)
    p.hpgl += b"LA;PW0.5;LT2,4,1;PA800,6000;PD5800,6000;PU;LT;"
    p.stroke([(800, 6000), (5800, 6000)], 0.5, dash=[80, 80])
    star = [(1800, 5500), (2400, 3600), (800, 4800), (2800, 4800), (1200, 3600)]
    p.hpgl += b"PA%d,%d;PM0;PD" % star[0] + b",".join(b"%d,%d" % q for q in star[1:]) + b";PM2;FP;"
    p.fill([star])
    moved = [(x + 3000, y) for x, y in star]
    p.hpgl += b"PA%d,%d;PM0;PD" % moved[0] + b",".join(b"%d,%d" % q for q in moved[1:]) + b";PM2;FP1;"
    p.fill([moved], evenodd=False)
    p.hpgl += b"PA800,1000;RR1500,1200;"
    p.fill([[(800, 1000), (2300, 1000), (2300, 2200), (800, 2200)]])
    p.hpgl += b"PW0.7;PA4000,2000;CI800;"
    circle = chords(4000, 2000, 4800, 2000, 360, 5, 2)
    p.stroke([(4800, 2000)] + circle, 0.7, closed=True)
    p.hpgl += b"PA6800,1200;PD;AA6800,2000,-180,10;PU;"
    p.stroke([(6800, 1200)] + chords(6800, 2000, 6800, 1200, -180, 10, 0), 0.7)
    p.hpgl += b"PA6500,4200;WG900,30,120;"
    import math
    first = (6500 + 900 * math.cos(math.radians(30)), 4200 + 900 * math.sin(math.radians(30)))
    p.fill([[(6500, 4200), first] + chords(6500, 4200, first[0], first[1], 120, 5, 1)])
    # Hatching at 45 degrees, 100 units apart, on the grid of the plotter origin.
    p.hpgl += b"SP1;PW0.35;FT3,100,45;PA4500,7000;RA7000,9000;FT;"
    c45 = math.cos(math.radians(45))
    corners = [(4500, 7000), (7000, 9000), (4500, 9000), (7000, 7000)]
    along = [x * c45 + y * c45 for x, y in corners]
    across = [-x * c45 + y * c45 for x, y in corners]
    a0, a1, c0, c1 = min(along), max(along), min(across), max(across)
    c0 = c0 + math.fmod(-c0, 200) - 200 if c0 < 0 else c0 - math.fmod(c0, 200)
    lines = []
    for k in range(int(abs(c1 - c0) / 100 + 0.5) + 2):
        c = c0 + k * 100
        lines.append(((a0 * c45 - c * c45, a0 * c45 + c * c45), (a1 * c45 - c * c45, a1 * c45 + c * c45)))
    ps = "gsave newpath %s moveto %s lineto %s lineto %s lineto closepath clip " % (
        p.pt(4500, 7000), p.pt(7000, 7000), p.pt(7000, 9000), p.pt(4500, 9000))
    ps += "%g setlinewidth 0 setlinecap [] 0 setdash newpath " % p.width(0.35)
    ps += " ".join("%s moveto %s lineto" % (p.pt(*u), p.pt(*v)) for u, v in lines)
    p.page.ps.append(ps + " stroke grestore")
    return job([p.done()])


def plot_fills():
    """HP-GL/2 pens in the palette and pattern fills: a shading (FT10) in
    pen 2, a PCL cross-hatch (FT21) in pen 3, a solid fill in a colour PC
    gives pen 4, a PCL user pattern (FT22) in pen 6, a screened vector
    (SV1) in pen 5 and a stroke in pen 2.
    Cells tile from the plotter origin at 300 dpi; the twin paints their ink
    as imagemasks of the 300 dpi pixels each square covers."""
    p = Plot()
    user = bytes([0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F])
    p.page.pcl = (p.page.pcl[:-len(ESC + b"%0BIN;")] + cmd(b"*c", 7, b"G") + cmd(b"*c", 16, b"W") +
                  bytes([0, 0, 1, 0, 0, 8, 0, 8]) + user + ESC + b"%0BIN;")
    shading5 = bytes([0x44, 0x0E, 0x5F, 0x0E, 0x44, 0xE0, 0xF5, 0xE0])
    cross5 = bytes([0x01, 0x80] * 7 + [0xFF, 0xFF] * 2 + [0x01, 0x80] * 7)
    # The plotter origin in 300 dpi pixels of the sheet.
    ox, oy = int(round(p.page.offset * 300)), 3000

    def masked(x1, y1, x2, y2, cell, cell_width, rgb):
        # Corners on whole pixels.
        X1, X2 = ox + int(round(x1 * 300 / 1016.0)), ox + int(round(x2 * 300 / 1016.0))
        Y1, Y2 = oy - int(round(y2 * 300 / 1016.0)), oy - int(round(y1 * 300 / 1016.0))
        w, h = X2 - X1, Y2 - Y1
        row_bytes = (cell_width + 7) // 8
        rows = len(cell) // row_bytes
        mask = bytearray()
        for Y in range(Y1, Y2):
            cy = (Y - oy) % rows
            line, bits = bytearray(), 0
            for k, X in enumerate(range(X1, X2)):
                cx = (X - ox) % cell_width
                bits = (bits << 1) | ((cell[cy * row_bytes + cx // 8] >> (7 - cx % 8)) & 1)
                if k % 8 == 7:
                    line.append(bits)
                    bits = 0
            if w % 8:
                line.append(bits << (8 - w % 8))
            mask += line
        p.page.ps.append("gsave %g %g %g setrgbcolor %s translate %.4f %.4f scale %d %d true [%d 0 0 -%d 0 %d] "
                         "{<%s>} imagemask grestore" % (rgb + (p.pt(x1, y1), w * 72 / 300.0, h * 72 / 300.0, w, h, w,
                                                                h, h, bytes(mask).hex())))

    p.hpgl += b"SP2;FT10,50;PA1016,7112;RA3048,9144;"
    masked(1016, 7112, 3048, 9144, shading5, 8, (1, 0, 0))
    p.hpgl += b"SP3;FT21,5;PA4064,7112;RA6096,9144;"
    masked(4064, 7112, 6096, 9144, cross5, 16, (0, 1, 0))
    p.hpgl += b"PC4,0,128,255;SP4;FT;PA1016,4064;RA3048,6096;"
    p.fill([[(1016, 4064), (3048, 4064), (3048, 6096), (1016, 6096)]], evenodd=True)
    p.page.ps[-1] = "0 0.50196 1 setrgbcolor " + p.page.ps[-1]
    p.hpgl += b"SP6;FT22,7;PA4064,4064;RA6096,6096;"
    masked(4064, 4064, 6096, 6096, user, 8, (1, 0, 1))
    # A screened vector 60 pixels wide with butt ends in pen 5.
    p.hpgl += b"SP5;PW5.08;SV1,50;PA1016,1016;PD6096,1016;PU;SV;"
    masked(1016, 1016 - 101.6, 6096, 1016 + 101.6, shading5, 8, (0, 0, 1))
    p.hpgl += b"SP2;PW1;FT;PA1016,2032;PD6096,2032;PU;"
    p.page.ps.append("1 0 0 setrgbcolor")
    p.stroke([(1016, 2032), (6096, 2032)], 1.0)
    return job([p.done()])


def stick_programs():
    """The stick font's character programs from the table the interpreter
    is built with: code -> list of (kind, [(dx, dy), ...]) steps."""
    import re
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tulnorvo", "pcl5in", "dvrpcl5",
                        "src", "stickarc_tables.inc")
    text = open(path).read()
    body = text[text.index("kStickTable"):]
    body = body[body.index("{") + 1:body.index("}")]
    table = [int(v) for v in re.findall(r"\d+", body)]

    def program(code):
        end = table[2 * code] | table[2 * code + 1] << 8
        start = 0 if code == 0 else table[2 * code - 2] | table[2 * code - 1] << 8
        data = [b - 256 if b > 127 else b for b in table[512 + start:512 + end]]
        raw = table[512 + start:512 + end]
        steps, at, kind, count = [], 0, 0, 1
        while data:
            pts = []
            for _ in range(count):
                pts.append((data[at], data[at + 1]))
                at += 2
            steps.append((kind, pts))
            if at >= len(data):
                break
            kind, count = raw[at] & 3, raw[at] >> 2
            at += 1
        return steps
    return program


def labels():
    # Stick-font labels: the default font, one sized with SI, one turned by
    # DI, one with extra space and a second line.
    import math
    program = stick_programs()
    p = Plot()
    size = 108 / 9.06 * 1016 / 72

    def label(x, y, text, width=None, turn=(1.0, 0.0), extra=0.0):
        cos, sin = turn
        factor = 1.0
        sx = sy = 1.0
        if width:
            sx = width[0] * 400 / (size * 4 / 9)
            sy = width[1] * 400 / (size * 0.9605 * 2 / 3)
            factor = min(sx, sy)
        mm = 108 / 9.06 * 0.9605 * 2 / 3 * 0.1 * 0.35277777777777775 * factor
        u = size / 48

        def glyph(dx, dy):
            gx, gy = dx * u * 2 / 3 * sx, dy * u * 0.9605 * sy
            return gx * cos - gy * sin, gx * sin + gy * cos
        line_x, line_y = x, y
        for row in text.split("\n"):
            px, py = line_x, line_y
            for ch in row:
                cx, cy = px, py
                ps = "%g setlinewidth 1 setlinecap 1 setlinejoin [] 0 setdash newpath " % p.width(mm)
                drawn = False
                for kind, pts in program(ord(ch)):
                    for q in pts:
                        dx, dy = glyph(*q)
                        cx, cy = cx + dx, cy + dy
                        ps += "%s %s " % (p.pt(cx, cy), "moveto" if kind == 0 else "lineto")
                        drawn = drawn or kind == 1
                if drawn:
                    p.page.ps.append(ps + "stroke")
                ax, ay = glyph(48 * (1 + extra), 0)
                px, py = px + ax, py + ay
            fx, fy = glyph(0, -48 * 0.9605 * 4 / 3 / 0.9605)
            line_x, line_y = line_x + fx, line_y + fy

    p.hpgl += b"PA800,9000;LBHELLO, PLOT 1234\x03"
    label(800, 9000, "HELLO, PLOT 1234")
    p.hpgl += b"SI0.8,1.2;PA800,7000;LBSIZED\x03SI;"
    label(800, 7000, "SIZED", width=(0.8, 1.2))
    p.hpgl += b"DI0,1;PA7000,1000;LBUPWARDS\x03DI;"
    label(7000, 1000, "UPWARDS", turn=(0.0, 1.0))
    p.hpgl += b"ES0.5;PA800,4000;LBWIDE\r\nlower case\x03ES;"
    label(800, 4000, "WIDE\nlower case", extra=0.5)
    return job([p.done()])


# Labels in PCL fonts: each character at its own place, advancing by its
# width rounded to the PCL unit; outlined characters stroked along their
# outlines. Label origin 1 puts the first character's ink at the pen (lsb).
PS_LABEL_PROCS = """/lsb { gsave newpath 0 0 moveto ( ) dup 0 4 -1 roll put false charpath flattenpath pathbbox
  pop pop pop grestore } def
/pclpath { /y exch def /x exch def
  { /c exch def x y moveto ( ) dup 0 c put dup false charpath stringwidth pop rounded x add /x exch def } forall } def
/pcloutline { /y exch def /x exch def
  { /c exch def newpath x y moveto ( ) dup 0 c put dup false charpath stroke
    stringwidth pop rounded x add /x exch def } forall } def"""


def pcl_labels():
    # HP-GL/2 labels in PCL fonts chosen by SD: Times at 12 and 24 points
    # (in black and in the red of pen 2),
    # Arial turned up the page by DI and over two lines, and Helvetica
    # labels outlined by CF 1 and hatched by CF 2 with FT 3.
    p = Plot()
    p.page.ps.append(PS_TEXT_PROCS)
    p.page.ps.append(PS_LABEL_PROCS)
    points = 1016 / 72.0

    def label(x, y, face, size, text, upward=False, outline=False):
        if outline:
            p.page.ps.append("%g setlinewidth 0 setlinecap 0 setlinejoin" % p.width(size * 0.004))
        p.page.ps.append("gsave %s translate %s /%s findfont %.6f scalefont setfont (%s) dup 0 get lsb neg 0 %s grestore"
                         % (p.pt(x, y), "90 rotate" if upward else "", face, size, text,
                            "pcloutline" if outline else "true -1 pclshow"))

    p.hpgl += b"SD2,1,4,12,7,25093;PA800,9000;LBTimes at twelve points in a label\x03"
    label(800, 9000, "NimbusRoman-Regular", 12, "Times at twelve points in a label")
    p.hpgl += b"SD2,1,4,24,7,25093;PA800,8000;LBLarger Times\x03"
    label(800, 8000, "NimbusRoman-Regular", 24, "Larger Times")
    # In pen 2, red in the palette IN makes.
    p.hpgl += b"SP2;SD2,1,4,72,7,25093;PA4200,6800;LBRed pen\x03SP1;"
    p.page.ps.append("1 0 0 setrgbcolor")
    label(4200, 6800, "NimbusRoman-Regular", 72, "Red pen")
    p.page.ps.append("0 setgray")
    p.hpgl += b"SD2,1,4,16,7,16602;DI0,1;PA7500,1000;LBArial upwards\x03DI;"
    label(7500, 1000, "LiberationSans-Regular", 16, "Arial upwards", upward=True)
    p.hpgl += b"PA800,6000;LBTwo lines\r\nof Arial\x03"
    label(800, 6000, "LiberationSans-Regular", 16, "Two lines")
    label(800, 6000 - 16 * points * 1.2, "LiberationSans-Regular", 16, "of Arial")
    p.hpgl += b"SD2,1,4,48,7,24580;CF1;PA800,3000;LBOutlined\x03CF;"
    label(800, 3000, "NimbusSans-Regular", 48, "Outlined", outline=True)
    # Horizontal hatch lines 50 units apart on the plotter origin's grid, clipped to the outlines.
    p.hpgl += b"SD2,1,4,72,7,24580;CF2;FT3,50;PA800,1200;LBHatch\x03CF;FT;"
    x, y = p.pt(800, 1200).split()
    ps = "gsave /NimbusSans-Regular findfont 72 scalefont setfont newpath (Hatch) dup 0 get lsb neg %s add %s pclpath eoclip " % (
        x, y)
    ps += "%g setlinewidth 0 setlinecap [] 0 setdash newpath " % p.width(0.35)
    ps += " ".join("%s moveto %s lineto" % (p.pt(600, y), p.pt(5000, y)) for y in range(1000, 2400, 50))
    p.page.ps.append(ps + " stroke grestore")
    return job([p.done()])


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


def macros():
    # Source transparency: a checkerboard over a black bar lets the bar show
    # through its white squares; the same image made opaque (ESC * v 1 N)
    # covers its bar. Then a macro named by a string id, linked to its own
    # name, run twice at two cursor positions, and a permanent string macro
    # called through a numeric id associated with it.
    p = Page(2)
    rows = []
    for y in range(64):
        rows.append(bytes((0xFF if ((x + y // 8) % 2 == 0) else 0x00) for x in range(8)))
    for x, opaque in ((300, False), (1200, True)):
        p.rect(x - 60, 330, 312, 120)
        if opaque:
            p.pcl += cmd(b"*v", 1, b"N")
        p.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", 300, b"Y") + cmd(b"*t", 100, b"R")
        p.pcl += cmd(b"*r", 64, b"S") + cmd(b"*r", 64, b"T") + cmd(b"*r", 1, b"A") + cmd(b"*b", 0, b"M")
        for row in rows:
            p.pcl += cmd(b"*b", len(row), b"W") + row
        p.pcl += ESC + b"*rC" + cmd(b"*v", 0, b"N")
        px, py = p.place(x, 300)
        data = b"".join(rows)
        if opaque:
            body = "1 [64 0 0 -64 0 64] {<%s>} image" % bytes(255 - v for v in data).hex()
        else:
            body = "true [64 0 0 -64 0 64] {<%s>} imagemask" % data.hex()
        p.ps.append("gsave 0 setgray %.4f %.4f translate %.4f %.4f scale 64 64 %s grestore" %
                    (px, py - 64 * 0.72, 64 * 0.72, 64 * 0.72, body))

    def alphanumeric(operation, string):
        return ESC + b"&n" + str(len(string) + 1).encode() + b"W" + bytes([operation]) + string

    box = ESC + b"*c90a60b0P"
    p.pcl += alphanumeric(4, b"box") + ESC + b"&f0X" + box + ESC + b"*p+120X" + box + ESC + b"&f1X"
    p.pcl += alphanumeric(5, b"box")
    for x, y in ((300, 900), (900, 1050)):
        p.pcl += cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + ESC + b"&f2X"
        p.ps.append("0 setgray")
        for dx in (0, 120):
            px, py = p.place(x + dx, y)
            p.ps.append("%.4f %.4f %.4f %.4f rectfill" % (px, py - 60 * 0.24, 90 * 0.24, 60 * 0.24))
    # A string macro reached through a numeric id associated with it, called.
    p.pcl += alphanumeric(4, b"bar") + ESC + b"&f0X" + ESC + b"*c300a30b0P" + ESC + b"&f1X" + ESC + b"&f10X"
    p.pcl += ESC + b"&f31Y" + alphanumeric(5, b"bar")
    p.pcl += ESC + b"&f1Y" + ESC + b"&f31Y" + cmd(b"*p", 1500, b"X") + cmd(b"*p", 1200, b"Y") + ESC + b"&f3X"
    px, py = p.place(1500, 1200)
    p.ps.append("%.4f %.4f %.4f %.4f rectfill" % (px, py - 30 * 0.24, 300 * 0.24, 30 * 0.24))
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
# Text: the resident fonts the jobs ask for by characteristics, the URW or
# Liberation face the PostScript twin shows, and the space width of the
# resident table (the space advances by the font's HMI, not its glyph).
TEXT_FONTS = {
    "courier": (b"(s0p10h0s0b4099T", "NimbusMonoPS-Regular", 0.602482, False),
    "times": (b"(s1p12v0s0b25093T", "NimbusRoman-Regular", 0.25, True),
    "helvetica": (b"(s1p14v0s0b24580T", "NimbusSans-Regular", 0.278, True),
    "arial": (b"(s1p16v0s0b16602T", "LiberationSans-Regular", 0.277832, True),
}
# The twin's map of the one face gs does not list itself.
FONTMAP = b"/LiberationSans-Regular (/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf) ;\n"
# Each character at its own place: a proportional glyph advances by its
# width rounded to the PCL unit (1/300 inch), a space and every fixed-pitch
# character by the HMI.
PS_TEXT_PROCS = """/pclunit 24 def
/rounded { 100 mul pclunit div round pclunit mul 100 div } def
/pclshow { /hmi exch def /prop exch def /y exch def /x exch def
  { /c exch def x y moveto ( ) dup 0 c put dup show
    prop c 32 ne hmi 0 lt or and { stringwidth pop rounded } { pop hmi } ifelse x add /x exch def } forall } def"""


# The simple RGB palette of ESC * r 3 U: index to colour.
RGB_PALETTE = {0: (0, 0, 0), 1: (1, 0, 0), 2: (0, 1, 0), 4: (0, 0, 1)}


def text_page(lines):
    """Lines of (font key, x, y, text) in PCL units, or (font key, x, y,
    text, index) in a colour of the simple RGB palette."""
    p = Page(2)
    p.ps.append(PS_TEXT_PROCS)
    for line in lines:
        key, x, y, text = line[:4]
        if len(line) > 4:
            p.pcl += cmd(b"*r", 3, b"U") + cmd(b"*v", line[4], b"S")
            p.ps.append("%g %g %g setrgbcolor" % RGB_PALETTE[line[4]])
        select, face, space, prop = TEXT_FONTS[key]
        if prop:
            size = float(select.split(b"p")[1].split(b"v")[0])
            hmi = round(space * size * 100 / 24) * 24 / 100.0
        else:
            # Fixed pitch: the size follows the pitch, the HMI is 1 / pitch inch.
            pitch = float(select.split(b"p")[1].split(b"h")[0])
            size = 72 / space / pitch
            hmi = 72 / pitch
        p.pcl += ESC + select + cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + text.encode()
        px, py = p.place(x, y)
        p.ps.append("/%s findfont %.6f scalefont setfont (%s) %.4f %.4f %s %.4f pclshow" %
                    (face, size, text, px, py, "true" if prop else "false", hmi))
    return p


def text():
    p = text_page([
        ("courier", 300, 300, "Courier at ten characters an inch: 0123456789"),
        ("times", 300, 450, "Times Roman at twelve points, proportional spacing."),
        ("helvetica", 300, 600, "Helvetica at fourteen points: Quick brown fox"),
        ("arial", 300, 750, "Arial at sixteen points: jumps over the dog"),
        ("courier", 300, 900, "Courier again after the others"),
        ("helvetica", 300, 1050, "Helvetica in red from the palette", 1),
        ("times", 300, 1200, "and Times in blue", 4),
    ])
    return job([p])


def ps_pattern(page, cell, cell_width, colour=(0, 0, 0)):
    """PostScript setting an uncoloured tiling pattern of a 1-bit cell in the
    colour: 300 dpi cells from the top of the page's logical page."""
    w, h = cell_width, len(cell) // ((cell_width + 7) // 8)
    return ("<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 %d %d] /XStep %d /YStep %d "
            "/PaintProc { pop %d %d true [1 0 0 -1 0 %d] {<%s>} imagemask } >> "
            "[0.24 0 0 0.24 %.4f %.4f] makepattern /cell exch def "
            "[/Pattern /DeviceRGB] setcolorspace %g %g %g cell setcolor " %
            ((w, h, w, h, w, h, h, cell.hex(), page.offset * 72, page.height) + tuple(colour)))


def patterned_text():
    """Helvetica Bold at 48 points in a shading, a cross-hatch, a user
    pattern and a red shading, and a black line running past the logical
    page's right edge. The twin fills the same glyphs with uncoloured tiling
    patterns of the cells (300 dpi, from the top of the logical page) and
    clips the last line to the logical page."""
    p = text_page([])
    select, face = b"(s1p48v0s3b24580T", "NimbusSans-Bold"
    size, hmi = 48.0, round(0.278 * 48 * 100 / 24) * 24 / 100.0
    p.pcl += ESC + select
    p.ps.append("/%s findfont %.6f scalefont setfont" % (face, size))
    user = cmd(b"*c", 7, b"G") + cmd(b"*c", 8 + len(USER), b"W") + bytes([0, 0, 1, 0, 0, 8, 0, 8]) + USER

    def line(x, y, text, pcl, cell=None, cell_width=0, colour=(0, 0, 0), clip=False):
        p.pcl += pcl + cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + text.encode()
        px, py = p.place(x, y)
        ps = "gsave "
        if clip:
            ps += "%.4f 0 %.4f %.4f rectclip " % (p.offset * 72, 8 * 72, p.height)
        if cell is None:
            ps += "%g %g %g setrgbcolor " % colour
        else:
            ps += ps_pattern(p, cell, cell_width, colour)
        p.ps.append(ps + "(%s) %.4f %.4f true %.4f pclshow grestore" % (text, px, py, hmi))

    line(300, 500, "Shaded", cmd(b"*c", 25, b"G") + cmd(b"*v", 2, b"T"), SHADING4, 8)
    line(300, 900, "Hatched", cmd(b"*c", 3, b"G") + cmd(b"*v", 3, b"T"), HATCH3, 16)
    line(300, 1300, "User", user + cmd(b"*v", 4, b"T"), USER, 8)
    line(300, 1700, "Red", cmd(b"*r", 3, b"U") + cmd(b"*v", 1, b"S") + cmd(b"*c", 25, b"G") + cmd(b"*v", 2, b"T"),
         SHADING4, 8, colour=(1, 0, 0))
    line(2340, 2100, "WM", cmd(b"*r", 1, b"U") + cmd(b"*v", 1, b"S") + cmd(b"*v", 0, b"T"), clip=True)
    return job([p])


def bitmap_glyphs():
    """Cells of a small bitmap font: code to (left, top, width, height, rows of 0/1 strings)."""
    def cell(pattern):
        return [row for row in pattern.strip().split()]
    return {
        ord("A"): (2, 24, 16, 24, cell("\n".join(["0000011111100000", "0000111111110000", "0001110000111000",
                                                  "0011100000011100"] + ["0111000000001110"] * 8 +
                                                 ["0111111111111110"] * 3 + ["0111000000001110"] * 9))),
        ord("B"): (2, 24, 14, 24, cell("\n".join(["11111111111000"] * 3 + ["11100000001110"] * 7 + ["11111111111000"] * 3 +
                                                 ["11100000001110"] * 8 + ["11111111111000"] * 3))),
        ord("H"): (1, 24, 18, 24, cell("\n".join(["111000000000000111"] * 10 + ["111111111111111111"] * 4 +
                                                 ["111000000000000111"] * 10))),
    }


def rows_bytes(rows, width):
    out = b""
    for row in rows:
        bits = row.ljust((width + 7) // 8 * 8, "0")
        out += bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return out


def class2(rows, width):
    """Run-length rows (class 2): a repeat count, then runs of 0 and 1 dots."""
    out = b""
    i = 0
    while i < len(rows):
        repeat = 0
        while i + repeat + 1 < len(rows) and rows[i + repeat + 1] == rows[i] and repeat < 255:
            repeat += 1
        runs = []
        colour = "0"
        k = 0
        row = rows[i]
        while k < width:
            n = 0
            while k + n < width and row[k + n] == colour and n < 255:
                n += 1
            runs.append(n)
            k += n
            colour = "1" if colour == "0" else "0"
        out += bytes([repeat] + runs)
        i += repeat + 1
    return out


def bitmap():
    # A downloaded bitmap font (format 0, 300 dpi, 30 dots a character),
    # A in class 1 and B and H in class 2, selected by ID; the twin paints
    # each cell with imagemask (the third line shaded, its twin in the same cells).
    header = bytearray(64)
    header[0:2] = (64).to_bytes(2, "big")
    header[2] = 0
    header[3] = 1
    header[14:16] = (277).to_bytes(2, "big")
    header[16:18] = (30 * 4).to_bytes(2, "big")
    header[18:20] = (32 * 4).to_bytes(2, "big")
    header[25] = 0
    header[26] = 0
    p = Page(2)
    p.pcl += cmd(b"*c", 21, b"D") + cmd(b")s", len(header), b"W") + bytes(header)
    glyphs = bitmap_glyphs()
    for code, (left, top, width, height, rows) in glyphs.items():
        klass = 1 if code == ord("A") else 2
        data = rows_bytes(rows, width) if klass == 1 else class2(rows, width)
        desc = bytes([4, 0, 14, klass, 0, 0]) + left.to_bytes(2, "big", signed=True) + \
            top.to_bytes(2, "big", signed=True) + width.to_bytes(2, "big") + height.to_bytes(2, "big") + \
            (30 * 4).to_bytes(2, "big", signed=True)
        p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(desc) + len(data), b"W") + desc + data
    p.pcl += cmd(b"(", 21, b"X")
    # The third line in the 25 % shading, which the twin's cells take as their pattern.
    for line, (y, text) in enumerate(((300, "ABHABBA"), (450, "HAH BAH"), (600, "BAHHAB"))):
        if line == 2:
            p.pcl += cmd(b"*c", 25, b"G") + cmd(b"*v", 2, b"T")
            p.ps.append(ps_pattern(p, SHADING4, 8))
        p.pcl += cmd(b"*p", 300, b"X") + cmd(b"*p", y, b"Y") + text.encode()
        for i, ch in enumerate(text):
            if ord(ch) not in glyphs:
                continue
            left, top, width, height, rows = glyphs[ord(ch)]
            x = 300 + i * 30 + left
            px, py = p.place(x, y - top)
            w, h = width * 72 / 300.0, height * 72 / 300.0
            p.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d true [%d 0 0 -%d 0 %d] {<%s>} imagemask "
                        "grestore" % (px, py - h, w, h, width, height, width, height, height,
                                      rows_bytes(rows, width).hex()))
    return job([p])


LINE_PRINTER_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pclfonts", "lineprinter.pcl")
# Lines in the resident line printer font (Roman-8, whose MSL numbers of ASCII codes are the codes): PCL
# units from the logical page, 18 dots a character.
LINE_PRINTER_TEXT = ((300, 300, "Line Printer 0123"), (150, 600, "ABC xyz {|} ~!@#$%"))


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
        value = int(data[at:end] or b"0")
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


def line_printer(out):
    """LINE_PRINTER_TEXT in the line printer font, chosen by characteristics (16.67 pitch, 8.5 points,
    typeface 0); its twin paints the block's cells with imagemask, and lineprinter.pbm is the page at
    300 dpi that the cells make, dot for dot."""
    glyphs = line_printer_glyphs()
    p = Page(2)
    p.pcl += ESC + b"(8U" + ESC + b"(s0p16.67h8.5v0s0b0T"
    width, height = 2550, 3300
    page = [bytearray((width + 7) // 8) for _ in range(height)]
    for x0, y, text in LINE_PRINTER_TEXT:
        p.pcl += cmd(b"*p", x0, b"X") + cmd(b"*p", y, b"Y") + text.encode()
        for i, ch in enumerate(text):
            if ord(ch) not in glyphs:
                continue
            left, top, w, h, rows = glyphs[ord(ch)]
            if w == 0 or h == 0:
                continue
            x = x0 + i * 18 + left
            px, py = p.place(x, y - top)
            p.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d true [%d 0 0 -%d 0 %d] {<%s>} imagemask "
                        "grestore" % (px, py - h * 72 / 300.0, w * 72 / 300.0, h * 72 / 300.0, w, h, w, h, h,
                                      b"".join(rows).hex()))
            # Dots of the sheet: the logical page starts 75 dots in.
            for r in range(h):
                for c in range(w):
                    if rows[r][c >> 3] & (0x80 >> (c & 7)):
                        dx, dy = 75 + x + c, y - top + r
                        page[dy][dx >> 3] |= 0x80 >> (dx & 7)
    with open(os.path.join(out, "lineprinter.pbm"), "wb") as f:
        f.write(b"P4\n%d %d\n" % (width, height) + b"".join(bytes(r) for r in page))
    return job([p])


LIBERATION = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
# Roman-8 codes of the job's accented letters, and their Latin-1 codes in the twin.
ROMAN8 = {"\u00e9": 0xC5, "\u00e8": 0xC9, "\u00fc": 0xCF}


class TrueType:
    """The tables and glyphs of a TrueType file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        count = int.from_bytes(self.data[4:6], "big")
        self.tables = {}
        for i in range(count):
            e = self.data[12 + 16 * i:28 + 16 * i]
            self.tables[e[0:4].decode("latin-1")] = (int.from_bytes(e[8:12], "big"), int.from_bytes(e[12:16], "big"))
        head = self.table("head")
        self.units = int.from_bytes(head[18:20], "big")
        long_loca = int.from_bytes(head[50:52], "big") == 1
        loca = self.table("loca")
        self.glyphs = int.from_bytes(self.table("maxp")[4:6], "big")
        if long_loca:
            self.loca = [int.from_bytes(loca[4 * i:4 * i + 4], "big") for i in range(self.glyphs + 1)]
        else:
            self.loca = [2 * int.from_bytes(loca[2 * i:2 * i + 2], "big") for i in range(self.glyphs + 1)]
        self.cmap = self.unicode_map()
        hhea = self.table("hhea")
        self.long_metrics = int.from_bytes(hhea[34:36], "big")

    def table(self, tag):
        off, length = self.tables[tag]
        return self.data[off:off + length]

    def glyph(self, gid):
        glyf = self.table("glyf")
        return glyf[self.loca[gid]:self.loca[gid + 1]]

    def advance(self, gid):
        hmtx = self.table("hmtx")
        i = min(gid, self.long_metrics - 1)
        return int.from_bytes(hmtx[4 * i:4 * i + 2], "big")

    def components(self, gid):
        """Glyph ids a composite glyph refers to."""
        g = self.glyph(gid)
        if len(g) < 10 or int.from_bytes(g[0:2], "big", signed=True) >= 0:
            return []
        out, at = [], 10
        while True:
            flags = int.from_bytes(g[at:at + 2], "big")
            out.append(int.from_bytes(g[at + 2:at + 4], "big"))
            at += 4 + (4 if flags & 1 else 2)
            at += 2 if flags & 8 else 4 if flags & 0x40 else 8 if flags & 0x80 else 0
            if not flags & 0x20:
                return out

    def unicode_map(self):
        cmap = self.table("cmap")
        n = int.from_bytes(cmap[2:4], "big")
        for i in range(n):
            rec = cmap[4 + 8 * i:12 + 8 * i]
            if rec[0:4] != b"\x00\x03\x00\x01":
                continue
            sub = cmap[int.from_bytes(rec[4:8], "big"):]
            segs = int.from_bytes(sub[6:8], "big") // 2
            word = lambda k: int.from_bytes(sub[k:k + 2], "big")
            out = {}
            for sgm in range(segs):
                end, start = word(14 + 2 * sgm), word(16 + 2 * segs + 2 * sgm)
                delta, ro_at = word(16 + 4 * segs + 2 * sgm), 16 + 6 * segs + 2 * sgm
                ro = word(ro_at)
                for c in range(start, min(end, 0xFFFE) + 1):
                    if ro == 0:
                        out[c] = (c + delta) & 0xFFFF
                    else:
                        gid = word(ro_at + ro + 2 * (c - start))
                        out[c] = (gid + delta) & 0xFFFF if gid else 0
            return out
        raise ValueError("no Unicode character map")


def truetype_header(font, format16, extra_tags=(), replaced=None, segments=b""):
    """A bound (type 2, 8U) font header with the GT segment of the font-wide
    tables (replaced maps a tag to the bytes sent for it), after the other
    segments given."""
    tags = sorted(["cvt ", "fpgm", "head", "hhea", "hmtx", "maxp", "prep"] + list(extra_tags))
    replaced = replaced or {}
    tables = [(t, replaced.get(t, font.table(t) if t in font.tables else None)) for t in tags]
    tables = [(t, data) for t, data in tables if data is not None]
    directory = bytearray()
    body = bytearray()
    offset = 12 + 16 * len(tables)
    for tag, data in tables:
        directory += tag.encode("latin-1") + bytes(4) + offset.to_bytes(4, "big") + len(data).to_bytes(4, "big")
        padded = data + bytes((4 - len(data) % 4) % 4)
        body += padded
        offset += len(padded)
    gt = (0x10000).to_bytes(4, "big") + len(tables).to_bytes(2, "big") + bytes(6) + directory + body
    h = bytearray(72)
    h[0:2] = (72).to_bytes(2, "big")
    h[2] = 16 if format16 else 15
    h[3] = 2
    h[13] = 1
    h[14:16] = (277).to_bytes(2, "big")
    h[16:18] = font.advance(font.cmap[32]).to_bytes(2, "big")
    h[25], h[26] = 16602 & 0xFF, 16602 >> 8
    h[48:63] = b"Liberation Sans"
    h[66:68] = (-217).to_bytes(2, "big", signed=True)
    h[68:70] = (150).to_bytes(2, "big")
    h[70] = 1
    size = (lambda n: n.to_bytes(4, "big")) if format16 else (lambda n: n.to_bytes(2, "big"))
    return bytes(h) + segments + b"GT" + size(len(gt)) + gt + b"\xff\xff" + size(0)


def truetype_char(gid, glyph):
    return bytes([15, 0, 2, 15]) + (len(glyph) + 4).to_bytes(2, "big") + gid.to_bytes(2, "big") + glyph + bytes(2)


def truetype_job(format16, lines):
    """Lines of (x, y, point size, text): the font downloaded as font 33, every
    character and the components of composite glyphs (code 0xFFFF)."""
    font = TrueType(LIBERATION)
    p = Page(2)
    p.pcl += cmd(b"*c", 33, b"D")
    header = truetype_header(font, format16)
    p.pcl += cmd(b")s", len(header), b"W") + header
    sent = set()
    chars = sorted(set("".join(t for _, _, _, t in lines)))

    def send(code, gid):
        glyph = font.glyph(gid)
        data = truetype_char(gid, glyph)
        p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(data), b"W") + data
        for part in font.components(gid):
            if part not in sent:
                sent.add(part)
                send(0xFFFF, part)
    send(0xFFFF, 0)
    for ch in chars:
        send(ROMAN8.get(ch, ord(ch)), font.cmap[ord(ch)])
    p.ps.append(PS_TEXT_PROCS)
    p.ps.append("/LiberationSans-Regular findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse }"
                " forall /Encoding ISOLatin1Encoding def currentdict end /LiberationLatin exch definefont pop")
    for x, y, size, text in lines:
        pcl_text = bytes(ROMAN8.get(c, ord(c)) for c in text)
        p.pcl += cmd(b"(s", size, b"V") + cmd(b"(", 33, b"X") + cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + pcl_text
        ps_text = "".join("\\%03o" % ord(c) if ord(c) > 126 else c for c in text)
        px, py = p.place(x, y)
        p.ps.append("/LiberationLatin findfont %d scalefont setfont (%s) %.4f %.4f true -1 pclshow" %
                    (size, ps_text, px, py))
    return job([p])


def truetype():
    # A TrueType font downloaded from the Liberation Sans file, in format 16
    # segments: every glyph of the text, accented letters as composites.
    return truetype_job(True, [(300, 300, 18, "Downloaded TrueType text"),
                               (300, 450, 12, "caf\u00e9, tr\u00e8s s\u00fcr: 0123456789"),
                               (300, 600, 24, "Liberation Sans at 24")])


def truetype15():
    return truetype_job(False, [(300, 300, 14, "Format 15 header")])


def truetype_vertical():
    """Vertical text (ESC & c -1 T) in Liberation Sans downloaded with its
    capitals made full width (an em each) and a VT segment giving O the
    vertical substitute Q. On the vertical path each full-width glyph is
    turned a quarter left about its origin; a substitute (its text derived)
    is raised by half its advance plus the OS/2 typographic descender, the
    other glyphs stay upright and every character advances along the line.
    The font carries vertical metrics (vhea, vmtx) putting every glyph's em
    box top at TOP units above its baseline: a turned glyph's top then lies
    at the cursor, and it is centred across the line on half its advance."""
    font = TrueType(LIBERATION)
    capitals = [font.cmap[c] for c in range(ord("A"), ord("Z") + 1)]
    hmtx = bytearray(font.table("hmtx"))
    for gid in capitals:
        hmtx[4 * gid:4 * gid + 2] = font.units.to_bytes(2, "big")
    advance = lambda gid: int.from_bytes(hmtx[4 * min(gid, font.long_metrics - 1):][:2], "big")
    descender = int.from_bytes(font.table("OS/2")[70:72], "big", signed=True)
    top = 1638
    vmtx = bytearray()
    for gid in range(font.glyphs):
        g = font.glyph(gid)
        y_max = int.from_bytes(g[8:10], "big", signed=True) if len(g) >= 10 else 0
        vmtx += font.units.to_bytes(2, "big") + (top - y_max).to_bytes(2, "big", signed=True)
    vhea = ((0x10000).to_bytes(4, "big") + top.to_bytes(2, "big") + (top - font.units).to_bytes(2, "big", signed=True) +
            bytes(2) + font.units.to_bytes(2, "big") + bytes(6) + (1).to_bytes(2, "big") + bytes(14) +
            font.glyphs.to_bytes(2, "big"))
    o, q = font.cmap[ord("O")], font.cmap[ord("Q")]
    vt = b"VT" + (8).to_bytes(4, "big") + o.to_bytes(2, "big") + q.to_bytes(2, "big") + b"\xff" * 4
    header = truetype_header(font, True, ["OS/2", "vhea", "vmtx"],
                             {"hmtx": bytes(hmtx), "vhea": vhea, "vmtx": bytes(vmtx)}, vt)
    lines = [(300, 300, 24, False, "VERTICAL TEXT"), (300, 600, 24, True, "TOP TO BOTTOM, in turn"),
             (300, 900, 18, False, "Back to horizontal: OK")]
    p = Page(2)
    p.pcl += cmd(b"*c", 34, b"D") + cmd(b")s", len(header), b"W") + header
    for code, gid in [(0xFFFF, 0), (0xFFFF, q)] + sorted({(ord(c), font.cmap[ord(c)]) for _, _, _, _, t in lines
                                                           for c in t}):
        data = truetype_char(gid, font.glyph(gid))
        p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(data), b"W") + data
    p.ps.append("/LiberationSans-Regular findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse }"
                " forall /Encoding ISOLatin1Encoding def currentdict end /LiberationLatin exch definefont pop")
    for x, y, size, vertical, text in lines:
        p.pcl += (cmd(b"(s", size, b"V") + cmd(b"(", 34, b"X") + cmd(b"&c", -1 if vertical else 0, b"T") +
                  cmd(b"*p", x, b"X") + cmd(b"*p", y, b"Y") + text.encode())
        p.ps.append("/LiberationLatin findfont %d scalefont setfont" % size)
        cursor = x * 24
        for c in text:
            gid, shown, raised = font.cmap[ord(c)], c, 0.0
            if vertical and gid == o:
                gid, shown = q, "Q"
                raised = (advance(gid) * 0.5 + descender) / font.units
            px, py = p.place(cursor / 24.0, y)
            if vertical and advance(gid) == font.units:
                p.ps.append("gsave %.4f %.4f translate 90 rotate 0 0 moveto (%s) show grestore" %
                            (px + size * top / font.units, py + size * (raised - 0.5), shown))
            else:
                p.ps.append("%.4f %.4f moveto (%s) show" % (px, py, shown))
            cursor += round(advance(gid) / font.units * size * 100 / 24) * 24
    return job([p])


def intellifont():
    # An Intellifont font (format 11, bound, 8782 design units an em) of two
    # outline characters and a compound one, selected by ID at 36 points; the
    # twin fills the same polygons (even-odd).
    scale = 8782
    glyphs = {
        ord("O"): ([[(500, 5380), (4500, 5380), (4500, 9380), (500, 9380)],
                    [(1500, 6380), (1500, 8380), (3500, 8380), (3500, 6380)]], 0, 5000),
        ord("V"): ([[(200, 9380), (1200, 9380), (2500, 6380), (3800, 9380), (4800, 9380), (2900, 5380),
                     (2100, 5380)]], 0, 5000),
    }
    compound = (ord("W"), [(ord("V"), 0, 0), (ord("V"), 3000, 0)], 8000)

    def be16(v):
        return (v & 0xFFFF).to_bytes(2, "big")

    def char(contours, left, right):
        n = len(contours)
        metric, tree = 10, 30
        coords = tree + 4 + 8 * n
        records, offsets = b"", []
        for c in contours:
            offsets.append(coords + len(records))
            records += be16(len(c)) + be16(0) + b"".join(be16(x | 0x4000) for x, _ in c) + \
                b"".join(be16(y) for _, y in c)
        block = bytearray(20)
        block[8:10] = be16(left)
        block[12:14] = be16(right)
        data = be16(0) + be16(metric) + be16(0) + be16(tree) + be16(coords) + bytes(block) + be16(n) + be16(0)
        for k in range(n):
            me = tree + 4 + 8 * k
            data += be16(offsets[k]) + bytes([0, 1]) + be16(0xFFFF) + be16(me + 8 if k + 1 < n else 0xFFFF)
        return bytes([10, 0, 2, 3]) + data + records

    header = bytearray(88)
    header[0:2] = be16(88)
    header[2], header[3], header[13] = 11, 2, 1
    header[14:16] = be16(277)
    header[16:18] = be16(2500)
    header[64:66] = be16(scale)
    p = Page(2)
    p.pcl += cmd(b"*c", 12, b"D") + cmd(b")s", len(header), b"W") + bytes(header)
    for code, (contours, left, right) in glyphs.items():
        data = char(contours, left, right)
        p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(data), b"W") + data
    code, parts, escapement = compound
    data = bytes([10, 0, 2, 4]) + be16(escapement) + bytes([len(parts), 0]) + \
        b"".join(be16(c) + be16(dx) + be16(dy) for c, dx, dy in parts)
    p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(data), b"W") + data
    size = 36
    p.pcl += cmd(b"(s", size, b"V") + cmd(b"(", 12, b"X") + cmd(b"*p", 300, b"X") + cmd(b"*p", 400, b"Y") + b"OVWO"
    x = 300 * 24  # page units from the logical page's left
    for ch in "OVWO":
        if ord(ch) in glyphs:
            outlines = [(glyphs[ord(ch)][0], 0)]
            advance = glyphs[ord(ch)][2] - glyphs[ord(ch)][1]
        else:
            outlines = [(glyphs[c][0], dx) for c, dx, _ in parts]
            advance = escapement
        path = []
        for contours, dx in outlines:
            for c in contours:
                pts = []
                for cx, cy in c:
                    ex, ey = (cx + dx) / scale, (cy - 5380) / scale
                    px, py = p.place((x + ex * size * 100) / 24.0, 400 - ey * size * 100 / 24.0)
                    pts.append("%.4f %.4f" % (px, py))
                path.append(pts[0] + " moveto " + " ".join(q + " lineto" for q in pts[1:]) + " closepath")
        p.ps.append("newpath " + " ".join(path) + " eofill")
        x += round(advance / scale * size * 100 / 24) * 24
    return job([p])


def body_job(body):
    """A job around a body of its own: PJL, ESC E, the body, ESC E."""
    return pjl(ESC + b"E" + body + ESC + b"E")


def hpgl(program):
    return ESC + b"%0B" + program + ESC + b"%0A"


# Jobs whose pages are checked by their pixels or their page count, each of
# one construct drivers send (no PostScript twin).
PROBES = {
    # Labels, symbol mode and CP under user scaling.
    "scaledlabel": body_job(hpgl(b"IN;SC0,100,0,100;SP1;PA10,10;PD;PA90,90;PU;PA20,50;LBHello\x03")),
    "scaledsymbol": body_job(hpgl(b"IN;SC0,100,0,100;SP1;SM*;PA20,20;PD;PA40,40;PU;SM;PA60,20;CP2,0;LBAB\x03")),
    # 16 x 16 at 75 dpi by plane in the simple RGB and CMY palettes: left half red, right half blue.
    "planarrgb": body_job(ESC + b"*r3U" + ESC + b"*t75R" + ESC + b"*p300x300Y" + ESC + b"*r16S" + ESC + b"*r1A" +
                          ESC + b"*b0M" + (ESC + b"*b2V\xff\x00" + ESC + b"*b2V\x00\x00" + ESC + b"*b2W\x00\xff") * 16 +
                          ESC + b"*rC"),
    # In CMY: cyan is plane 0, yellow plane 2; red is magenta and yellow, blue cyan and magenta.
    "planarcmy": body_job(ESC + b"*r-3U" + ESC + b"*t75R" + ESC + b"*p300x300Y" + ESC + b"*r16S" + ESC + b"*r1A" +
                          ESC + b"*b0M" + (ESC + b"*b2V\x00\xff" + ESC + b"*b2V\xff\xff" + ESC + b"*b2W\xff\x00") * 16 +
                          ESC + b"*rC"),
    # Dotted lines: LT1, LT-1, LT4 and a user pattern with a zero, one row each, 1 inch apart.
    "dotted": body_job(hpgl(b"IN;SP1;PW0.5;" + b"".join(
        b"LT%s,10,1;PU1016,%d;PD7112,%d;PU;" % (t, 1016 * (k + 1), 1016 * (k + 1))
        for k, t in enumerate((b"1", b"-1", b"4", b"2"))).replace(b"LT2,", b"UL2,0,50,0,50;LT2,"))),
    # Three equal semicircles.
    "semicircles": body_job(hpgl(b"IN;SP1;PW0.3;PU1000,1000;PD;AT1500,1500,2000,1000;PU;PU5000,1000;PD;"
                                 b"AT5500,1500,6000,1000;PU;PU3000,3000;PD;AT3500,2500,4000,3000;PU;")),
    # A paper source command ejects the marked page.
    "papersource": body_job(ESC + b"*p300x300Y" + b"page one" + ESC + b"&l0H" + b"page two"),
    # A custom sheet of 6 x 8 inches (decipoints), then a page length of 84 lines at
    # 6 lines an inch (14 inches: Legal), then an output bin; text on each page.
    "pagecontrol": body_job(ESC + b"&l101A" + ESC + b"&f4320I" + ESC + b"&f5760J" + b"custom\x0c" +
                            ESC + b"&l84P" + b"long" + ESC + b"&l2G" + b"\x0c"),
    # A black 16 x 16 raster at 75 dpi, three pages: started at the cursor unscaled (64 dots at 300 dpi);
    # scaled (ESC * r 3 A) to a destination width of 960 decipoints, the height alike in whole device dots
    # (400 x 400 dots); to 480 x 240 decipoints (200 x 100 dots).
    "scaledraster": body_job(ESC + b"*t75R" + ESC + b"*r16S" + ESC + b"*r16T" + b"".join(
        setting + ESC + b"*p300x300Y" + ESC + b"*r" + start + b"A" + (ESC + b"*b2W\xff\xff") * 16 + ESC + b"*rB\x0c"
        for setting, start in ((b"", b"1"), (ESC + b"*t960H", b"3"), (ESC + b"*t480h240V", b"3")))),
    # A black 16 x 16 raster at resolutions the command takes up to the next it knows: 74 (75),
    # 250 (300), 601 (600) and -5 (600), a page each.
    "rasterresolution": body_job(ESC + b"*r16S" + ESC + b"*r16T" + b"".join(
        ESC + b"*t" + res + b"R" + ESC + b"*p300x300Y" + ESC + b"*r1A" + (ESC + b"*b2W\xff\xff") * 16 +
        ESC + b"*rB\x0c" for res in (b"74", b"250", b"601", b"-5"))),
    # A landscape page, a 32 x 8 raster at 75 dpi started at the cursor (600, 600): in the default
    # presentation 3 its rows run along the sheet's width and advance backwards along the logical x axis;
    # after ESC * r 0 F they follow the logical page. Left half of each row black, right half white.
    "presentation": body_job(ESC + b"&l1O" + ESC + b"*t75R" + ESC + b"*r32S" + b"".join(
        setting + ESC + b"*p600x600Y" + ESC + b"*r1A" + (ESC + b"*b4W\xff\xff\x00\x00") * 8 + ESC + b"*rB\x0c"
        for setting in (b"", ESC + b"*r0F"))),
    # Black rasters of 75 dpi near the page's edges, a page each: 64 columns started 32 columns short of
    # the logical page's right edge (clipped there), 64 columns started 64 short of it (whole); on a
    # landscape page in presentation 3, 16 rows started 8 rows from the logical page's edge they
    # advance to (8 kept).
    "rasterclip": body_job(b"".join(
        setting + ESC + b"*t75R" + ESC + b"*r%dS" % width + ESC + b"*r16T" + place + ESC + b"*r1A" +
        (ESC + b"*b%dW" % (width // 8) + b"\xff" * (width // 8)) * 16 + ESC + b"*rB\x0c"
        for setting, width, place in ((b"", 64, ESC + b"*p2210x300Y"), (b"", 64, ESC + b"*p2082x300Y"),
                                      (ESC + b"&l1O", 16, ESC + b"*p32x600Y")))),
    # ITC Zapf Dingbats by its symbol set: a line of dingbats, then a line of text after them.
    "dingbats": body_job(ESC + b"*p300x300Y" + ESC + b"(14L" + ESC + b"(s1p24v0s0b45101T" + b"!#$%&'4" +
                         ESC + b"(0N" + ESC + b"(s0p12h10v0s0b3T" + b"X"),
}


# An overlay macro (a 2 x 2 inch rule at 300, 300) enabled, then a page-format
# command before the text: the command clears the overlay, so the page holds
# the text alone, as when ESC & f 5 X disables it first.
OVERLAY = (ESC + b"&f1Y" + ESC + b"&f0X" + ESC + b"*p300x300Y" + ESC + b"*c600a600b0P" + ESC + b"&f1X" +
           ESC + b"&f1Y" + ESC + b"&f4X")


def overlay_probe(command, disable=False):
    return body_job(OVERLAY + (ESC + b"&f5X" if disable else b"") + command + ESC + b"*p1500x1500Y" + b"hello\x0c")


# A cross-hatch rule whose pattern reference point was set at (37, 41) before
# a page-format command, which returns it to the top of the logical page.
def reference_probe(command, set_point=True):
    return body_job(ESC + b"*p37x41Y" + (ESC + b"*p0R" if set_point else b"") + command + ESC + b"*p300x300Y" +
                    ESC + b"*c600a600b" + ESC + b"*c1G" + ESC + b"*c3P")


# Print direction 90, then a set-up command and a line of text: paper source and
# custom sizes keep the direction, page size resets it.
def direction_probe(command):
    return body_job(ESC + b"&a90P" + command + ESC + b"*p300x300Y" + b"directions")


# A bitmap soft font (format 0, 300 dpi): an 8 x 8 class 1 "A" (a frame with a
# bar) and a 4 x 4 "B" (a block), selected by ID; the twin paints the cells
# with imagemask.
def soft_bitmap():
    header = bytearray(64)
    header[0:2] = (64).to_bytes(2, "big")
    header[3] = 1
    header[14:16] = (277).to_bytes(2, "big")
    header[16:18] = (10 * 4).to_bytes(2, "big")
    header[18:20] = (8 * 4).to_bytes(2, "big")
    cells = {ord("A"): (8, 8, ["11111111", "10000001", "10000001", "11111111", "10000001", "10000001", "10000001",
                               "10000001"]),
             ord("B"): (4, 4, ["1111"] * 4)}
    p = Page(2)
    p.pcl += ESC + b"*c5D" + cmd(b")s", len(header), b"W") + bytes(header)
    for code, (width, height, rows) in cells.items():
        data = bytes([4, 0, 14, 1, 0, 0]) + (0).to_bytes(2, "big") + height.to_bytes(2, "big", signed=True) + \
            width.to_bytes(2, "big") + height.to_bytes(2, "big") + (10 * 4).to_bytes(2, "big", signed=True) + \
            rows_bytes(rows, width)
        p.pcl += cmd(b"*c", code, b"E") + cmd(b"(s", len(data), b"W") + data
    text = "ABAB"
    p.pcl += ESC + b"(5X" + cmd(b"*p", 300, b"X") + cmd(b"*p", 300, b"Y") + text.encode()
    for i, ch in enumerate(text):
        width, height, rows = cells[ord(ch)]
        px, py = p.place(300 + i * 10, 300 - height)
        w, h = width * 72 / 300.0, height * 72 / 300.0
        p.ps.append("gsave %.4f %.4f translate %.4f %.4f scale %d %d true [%d 0 0 -%d 0 %d] {<%s>} imagemask "
                    "grestore" % (px, py - h, w, h, width, height, width, height, height, rows_bytes(rows, width).hex()))
    return job([p])


# An Intellifont character "A" (format 10 header, 1000 design units an em): a
# forward 4-point square whose auxiliary count is 0 and whose x words have bit
# 14 clear, so that the walk counts past the auxiliary data; the backward twin
# has bit 15 clear instead; the control sets bit 14.
def intellifont_auxiliary(direction, flags, codes=(0x41,), font_type=10):
    def be16(v):
        return (v & 0xFFFF).to_bytes(2, "big")
    header = bytearray(80)
    header[0:2] = be16(80)
    header[2], header[3], header[13] = 10, font_type, 1
    header[14:16] = be16(277)
    header[16:18] = be16(500)
    header[64:66] = be16(1000)
    points = [(100, 5380), (600, 5380), (600, 5880), (100, 5880)]
    metric, tree = 10, 30
    coords = tree + 4 + 8
    block = bytearray(20)
    block[8:10] = be16(100)
    block[12:14] = be16(700)
    record = be16(len(points)) + be16(0) + b"".join(be16(x | flags) for x, _ in points) + \
        b"".join(be16(y) for _, y in points)
    data = be16(0) + be16(metric) + be16(0) + be16(tree) + be16(coords) + bytes(block) + be16(1) + be16(0) + \
        be16(coords) + bytes([0, direction]) + be16(0xFFFF) + be16(0xFFFF) + record
    char = bytes([10, 0, 2, 3]) + data
    body = ESC + b"*c9D" + cmd(b")s", len(header), b"W") + bytes(header)
    for code in codes:
        body += cmd(b"*c", code, b"E") + cmd(b"(s", len(char), b"W") + char
    return body_job(body + ESC + b"(s24V" + ESC + b"(9X" + ESC + b"*p300x300Y" + bytes(codes))


# Page state after page-control commands, each fixture with its control (a
# name ending "-control"): the pages of the two must agree.
PAGE_STATE = {
    "overlay-la": overlay_probe(ESC + b"&l2A"),
    "overlay-la-control": overlay_probe(ESC + b"&l2A", disable=True),
    "overlay-lo": overlay_probe(ESC + b"&l1O"),
    "overlay-lo-control": overlay_probe(ESC + b"&l1O", disable=True),
    "overlay-lp": overlay_probe(ESC + b"&l40P"),
    "overlay-lp-control": overlay_probe(ESC + b"&l40P", disable=True),
    "reference-la": reference_probe(ESC + b"&l26A"),
    "reference-la-control": reference_probe(ESC + b"&l26A", set_point=False),
    "reference-lo": reference_probe(ESC + b"&l1O"),
    "reference-lo-control": reference_probe(ESC + b"&l1O", set_point=False),
    "direction-lh": direction_probe(ESC + b"&l4H"),
    "direction-fi": direction_probe(ESC + b"&f6000I"),
    "direction-fj": direction_probe(ESC + b"&f8000J"),
    "direction-control": direction_probe(b""),
    "direction-la": direction_probe(ESC + b"&l2A"),
    # 12 pitch Courier, then an HMI of 20/120 inch: 11 "I" at 6 characters an inch.
    "hmi-kh": body_job(ESC + b"(8U" + ESC + b"(s0p12h10v0s0b4099T" + ESC + b"&k20H" + ESC + b"*p300x300Y" + b"I" * 11),
    # The same font, then a left margin of 10 columns of its pitch (10 x 600 units).
    "hmi-al": body_job(ESC + b"(8U" + ESC + b"(s0p12h10v0s0b4099T" + ESC + b"&a10L" + b"\rIIII"),
    # An HMI, then landscape: the HMI is the font's pitch again.
    "hmi-lo": body_job(ESC + b"&k20H" + ESC + b"&l1O" + b"I" * 11),
    "hmi-lo-control": body_job(ESC + b"&l1O" + b"I" * 11),
    # A left margin of 10 columns, then a media select by name (ESC & n # W operation 100): the margin stays.
    "media-select": body_job(ESC + b"&a10L" + ESC + b"&n6W" + bytes([100]) + b"plain" + b"\rmedia"),
    "media-select-control": body_job(ESC + b"&a10L" + b"\rmedia"),
}

SOFT_FONTS = {
    "intelli-forward": intellifont_auxiliary(1, 0),
    "intelli-backward": intellifont_auxiliary(0, 0x4000),
    "intelli-control": intellifont_auxiliary(1, 0x4000),
    # Two squares at codes Roman-8 leaves unmapped, so that their glyph names repeat (a bound 8-bit font).
    "intelli-names": intellifont_auxiliary(1, 0x4000, codes=(0x80, 0x81), font_type=2),
}


def probes(out):
    for name, data in list(PROBES.items()) + list(PAGE_STATE.items()) + list(SOFT_FONTS.items()):
        with open(os.path.join(out, name + ".pcl"), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, build in (("rectangles", rectangles), ("pages", pages), ("raster", raster), ("text", text),
                        ("patternedtext", patterned_text),
                        ("bitmap", bitmap), ("softbitmap", soft_bitmap), ("truetype", truetype), ("truetype15", truetype15),
                        ("truetypevertical", truetype_vertical),
                        ("intellifont", intellifont), ("landscape", landscape), ("patterns", patterns),
                        ("plots", plots), ("plotfills", plot_fills), ("labels", labels), ("pcllabels", pcl_labels), ("macros", macros), ("lineprinter", lambda: line_printer(out))):
        pcl, ps = build()
        with open(os.path.join(out, name + ".pcl"), "wb") as f:
            f.write(pcl)
        with open(os.path.join(out, name + ".ps"), "wb") as f:
            f.write(ps)
    printer_jobs(out)
    probes(out)
    with open(os.path.join(out, "Fontmap.text"), "wb") as f:
        f.write(FONTMAP)


if __name__ == "__main__":
    main()
