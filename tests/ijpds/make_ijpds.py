#!/usr/bin/env python3
"""Writes the IJPDS record-layer fixtures: a job of records in 4096-byte
blocks and the same records unblocked, each with a listing of what a reader
must find, and the EBCDIC (code page 500) table of the record texts.

    make_ijpds.py <output directory>

records.ijp: blocked; records.res: unblocked; records.txt: one line per
record, "<position> <length> <count> <code> <sum of the body bytes>", the
position being the block's start plus the record's offset in the block
(the stream position for the unblocked file, listed in records-res.txt).
ebcdic.txt: 256 lines "<code> <ascii>" in hexadecimal.

Page jobs (marks, tworip, forms, text) come with the rasters the records
draw, computed here from the records alone (<job>.txt lists the pages in
output order, one raw file each; tworip is listed per collation and RIP
rotation), hostile jobs (hostile-*.ijp), the external resource files
form.res and self.res, and the fuzz seeds (seeds/)."""
import os
import struct
import sys

BLOCK = 4096


def record(code, body, count=0):
    return struct.pack(">HBB", len(body) + 4, count, code) + body


def records():
    """Records of several sizes: empty bodies, a NOP, long bitmaps, a text."""
    out = []
    for i in range(40):
        size = (i * 37) % 300 if i % 7 else 1500 + i
        out.append(record(34 if i % 5 == 0 else 41, bytes((i + k) % 256 for k in range(size)), count=i % 256))
    out.append(record(12, b"\xc8\x85\x93\x93\x96"))  # "Hello" in EBCDIC
    return out


def blocked(recs):
    """Whole records per block, up to a block length that leaves 0 to 3 data bytes unused at times."""
    out = bytearray()
    listing = []
    i = 0
    while i < len(recs):
        start = len(out)
        block = bytearray(b"\0\0")
        # Room kept for the unused bytes below: a block never passes 4096.
        while i < len(recs) and len(block) + len(recs[i]) <= BLOCK - 2 - (i % 4):
            listing.append((start + len(block), recs[i]))
            block += recs[i]
            i += 1
        # A few unused data bytes inside the length, fewer than a header.
        block += b"\xee" * (i % 3)
        struct.pack_into(">H", block, 0, len(block))
        out += block + b"\0" * (BLOCK - len(block))
    # A block of length 2 ends the job; bytes after it are not read.
    out += struct.pack(">H", 2) + b"\0" * (BLOCK - 2) + record(34, b"")
    return bytes(out), listing


def unblocked(recs):
    out = bytearray()
    listing = []
    for r in recs:
        listing.append((len(out), r))
        out += r
    out += b"\0\0\0\0"  # a zero length ends the file
    return bytes(out), listing


def write_listing(path, listing):
    with open(path, "w") as f:
        for position, r in listing:
            length, count, code = struct.unpack(">HBB", r[:4])
            f.write("%d %d %d %d %d\n" % (position, length, count, code, sum(r[4:])))


def ebcdic():
    lines = []
    for i in range(256):
        ch = ord(bytes([i]).decode("cp500"))
        value = ch if ch < 0x80 else 0x1A
        if i == 0x6A:
            value = 0x7C
        if i == 0xBB:
            value = 0x1A
        lines.append("%02x %02x\n" % (i, value))
    return "".join(lines)


# --- Page jobs ---------------------------------------------------------------
# Each job is written with the rasters its records draw, computed here from the
# records alone: <job>.ijp, <job>.txt with one line per output page
# "<width> <height> <resX> <resY> <rip> <inputPage> <raw file>", and the raw
# files: rows of the 1-bit raster padded to 32 bits, 1 for ink, most
# significant bit first.

def jc2(mask):
    return record(36, b"\0" * 11 + struct.pack(">H", mask))


def rip(n):
    return record(35, bytes([n]))


def phr(res_x, res_y, jets):
    heads = b"".join(struct.pack(">HHHH", j, 1, 0, 0) for j in jets)
    return record(38, struct.pack(">HHH", res_x, res_y, len(jets)) + heads)


def spl(length):
    return record(58, struct.pack(">H", length))


def plr(length):
    return record(59, struct.pack(">I", length))


def sdc(signals=0, code=17):
    body = struct.pack(">HIH", 0, 1, signals) + bytes([0, 0, 0, 0])
    if code == 17:
        body += "JOBONE  ".encode("cp500")
    return record(code, body)


def eoj():
    return record(9, b"")


def spo(x, y):
    return record(33, struct.pack(">hh", x, y))


def sor():
    return record(52, b"")


def box(height, width, fill):
    return record(39, struct.pack(">HHB", height, width, fill))


def slf(mode):
    return record(40, bytes([mode]))


def ibm(height, width, data):
    return record(41, struct.pack(">HHH", height, width, 0) + data)


def cbm(height, width, algorithm, data):
    return record(62, struct.pack(">HHHHI", height, width, 0, algorithm, 0) + data)


def combine(mode, s, d):
    return [s, s | d, s & d, s ^ d, d & (1 - s), 1 - s, d | (1 - s), 1 - (s | d)][mode]


class Page:
    def __init__(self, width, height, res_x, res_y):
        self.width, self.height, self.res_x, self.res_y = width, height, res_x, res_y
        self.dots = [[0] * width for _ in range(height)]
        self.mode = 1
        self.origin = [0, 0]
        self.pos = [0, 0]

    def draw(self, rows, width):
        x0, y0 = self.origin[0] + self.pos[0], self.origin[1] + self.pos[1]
        for r, row in enumerate(rows):
            y = y0 + r
            if not 0 <= y < self.height:
                continue
            for c in range(width):
                x = x0 + c
                if 0 <= x < self.width:
                    self.dots[y][x] = combine(self.mode, row[c], self.dots[y][x])
        self.pos[1] += len(rows)

    def raw(self):
        stride = (self.width + 31) // 32 * 4
        out = bytearray()
        for row in self.dots:
            line = bytearray(stride)
            for x, v in enumerate(row):
                if v:
                    line[x // 8] |= 0x80 >> (x % 8)
            out += line
        return bytes(out)


def bits_of(data, row_bytes, height, width):
    rows = []
    for r in range(height):
        line = data[r * row_bytes:(r + 1) * row_bytes]
        rows.append([(line[c // 8] >> (7 - c % 8)) & 1 if c // 8 < len(line) else 0 for c in range(width)])
    return rows


def run_length(words, height, row_bytes):
    """The bitmap of run-length coded words: strips 32 dots wide, top to bottom."""
    out = bytearray(height * row_bytes)
    row = col = 0
    free = len(out)

    def put(w):
        nonlocal row, col, free
        out[row * row_bytes + col:row * row_bytes + col + 4] = w
        free -= 4
        row += 1
        if row >= height:
            row, col = 0, col + 4
    i = 0
    while i + 4 <= len(words) and free >= 4:
        w = words[i:i + 4]
        i += 4
        if struct.unpack(">I", w)[0] != 0x80:
            put(w)
            continue
        count = struct.unpack(">I", words[i:i + 4])[0]
        i += 4
        if count == 0:
            put(w)
            continue
        value = words[i:i + 4]
        i += 4
        for _ in range(count):
            if free < 4:
                break
            put(value)
    return bytes(out)


class Job:
    """Records of a job and, per RIP, the pages they draw."""

    def __init__(self):
        self.recs = []
        self.geometry = {}
        self.pages = {}
        self.current = None
        self.page = None

    def add(self, r):
        self.recs.append(r)

    def select(self, n):
        self.add(rip(n))
        self.current = n
        self.geometry.setdefault(n, [2550, 3300, 300, 300])
        self.pages.setdefault(n, [])

    def heads(self, res_x, res_y, jets):
        self.add(phr(res_x, res_y, jets))
        g = self.geometry[self.current]
        units = g[1] / g[3] * 96
        g[0], g[2], g[3] = sum(jets), res_x, res_y
        g[1] = int(res_y * units / 96)

    def length(self, n, long=False):
        self.add(plr(n) if long else spl(n))
        self.geometry[self.current][1] = n

    def start(self, signals=0):
        self.add(sdc(signals))
        g = self.geometry[self.current]
        self.page = Page(*g)
        self.page.signals = signals
        self.pages[self.current].append(self.page)

    def end(self):
        self.add(eoj())

    def move(self, x, y):
        self.add(spo(x, y))
        self.page.pos = [x, y]

    def origin(self):
        self.add(sor())
        self.page.origin = list(self.page.pos)
        self.page.pos = [0, 0]

    def box(self, height, width, fill):
        self.add(box(height, width, fill))
        self.page.draw([[1 if fill else 0] * width for _ in range(height)], width)

    def mode(self, m):
        self.add(slf(m))
        self.page.mode = m

    def image(self, height, width, data):
        self.add(ibm(height, width, data))
        row_bytes = (width + 15) // 16 * 2
        self.page.draw(bits_of(data, row_bytes, height, width), width)

    def coded(self, height, width, algorithm, data):
        self.add(cbm(height, width, algorithm, data))
        if algorithm == 1:
            row_bytes = (width + 31) // 32 * 4
            bitmap = run_length(data, height, row_bytes)
        else:
            row_bytes = (width + 15) // 16 * 2
            bitmap = data
        self.page.draw(bits_of(bitmap, row_bytes, height, width), width)


def marks_job():
    """One RIP, two pages: boxes of both fills, bitmaps of each algorithm, every combine mode."""
    j = Job()
    j.add(jc2(0x8000))
    j.select(0)
    j.heads(300, 300, [96, 104])
    j.length(160)
    j.start(signals=0x1234)
    j.move(10, 5)
    j.box(20, 30, 1)
    j.move(50, 40)
    j.image(2, 17, bytes([0xF0, 0x0F, 0x80, 0, 0xAA, 0x55, 0x80, 0]))
    j.origin()
    j.move(5, 5)
    words = struct.pack(">I", 0xFFFF0000) + struct.pack(">III", 0x80, 3, 0x0F0F0F0F) + struct.pack(">II", 0x80, 0) \
        + struct.pack(">I", 0x12345678) * 3
    j.coded(4, 40, 1, words)
    j.coded(3, 20, 2, bytes([0xFF, 0xF0, 0, 0, 0x81, 0x80, 0, 0, 0x3C, 0x30, 0, 0]))
    # Each combine mode over a half-inked band.
    for m in range(8):
        j.add(slf(1))
        j.page.mode = 1
        j.move(120 + m * 9, 0)
        j.box(30, 4, 1)
        j.mode(m)
        j.move(120 + m * 9 + 2, 10)
        j.box(10, 4, 1)
    j.mode(1)
    j.move(-20, 150)
    j.box(30, 30, 1)  # cut by the page's left and bottom edges
    j.start()
    j.move(0, 0)
    j.box(160, 200, 1)
    j.mode(0)
    j.move(20, 20)
    j.box(40, 40, 0)  # a paper box clears in mode 0
    j.add(record(34, b""))
    j.end()
    return j


def two_rip_job():
    """RIPs 0 and 1 of different widths, two pages each, records interleaved."""
    j = Job()
    j.add(jc2(0xC000))
    for n, jets in ((0, [64]), (1, [96])):
        j.select(n)
        j.heads(600, 300, jets)
        j.length(40 + 10 * n, long=(n == 1))
    for p in range(2):
        for n in (0, 1):
            j.select(n)
            j.start(signals=n * 16 + p)
            j.move(n * 10 + p, p * 3)
            j.box(5 + p, 8 + n, 1)
    for n in (0, 1):
        j.select(n)
        j.end()
    return j


def write_job(out, name, job, order):
    data, _ = blocked(job.recs)
    with open(os.path.join(out, name + ".ijp"), "wb") as f:
        f.write(data)
    lines = []
    for i, (n, p) in enumerate(order):
        page = job.pages[n][p]
        raw = "%s-%d.raw" % (name, i)
        with open(os.path.join(out, raw), "wb") as f:
            f.write(page.raw())
        lines.append("%d %d %d %d %d %d %d %s\n" % (page.width, page.height, page.res_x, page.res_y, n, p,
                                                    page.signals, raw))
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write("".join(lines))
    return data


def hostile_jobs(out):
    """Jobs that must end with an error, each with the message the test expects."""
    def start(*more):
        return [jc2(0x8000), rip(0), phr(300, 300, [64]), spl(40), sdc()] + list(more)
    cases = {
        "badrip": [jc2(0x8000), rip(16)],
        "unknown": start(record(3, b"")),
        "noripset": [jc2(0x8000), phr(300, 300, [64])],
        "afterend": start(eoj(), sdc()),
        "noresolution": [jc2(0x8000), rip(0), phr(0, 300, [64])],
        "hugeheads": [jc2(0x8000), rip(0), phr(300, 300, [65535] * 500), plr(60000), sdc(), box(1, 1, 1), sdc()],
        "hugelength": [jc2(0x8000), rip(0), phr(300, 300, [64]), plr(0xFFFFFFFF), sdc(), box(1, 1, 1), sdc()],
        "badmode": start(slf(8), sdc()),
        "hugebitmap": start(cbm(65535, 65535, 1, struct.pack(">III", 0x80, 0xFFFFFFFF, 0xFFFFFFFF)), sdc()),
    }
    for name, recs in cases.items():
        data, _ = blocked(recs)
        with open(os.path.join(out, "hostile-%s.ijp" % name), "wb") as f:
            f.write(data)
    # A job cut inside a record: the pages before the cut are read.
    data, _ = blocked(start(box(3, 3, 1), sdc(), box(2, 2, 1), spo(1, 1)))
    with open(os.path.join(out, "truncated.ijp"), "wb") as f:
        f.write(data[:2 + sum(len(r) for r in start(box(3, 3, 1), sdc())) + 3])
    with open(os.path.join(out, "empty.ijp"), "wb") as f:
        f.write(blocked([jc2(0x8000), rip(0), record(34, b"")])[0])


def lff(n):
    return record(1, struct.pack(">H", n))


def eff():
    return record(2, b"")


def rff(skip, count, n):
    return record(14, bytes([skip, count, 0, n]))


def gff(skip, count):
    return record(15, bytes([skip, count]))


def rsrc(name):
    return record(63, b"\0" * 4 + name + b"\0")


def op_record(op):
    kind = op[0]
    if kind == "box":
        return box(*op[1:])
    if kind == "spo":
        return spo(*op[1:])
    if kind == "slf":
        return slf(op[1])
    if kind == "rff":
        return rff(*op[1:])
    raise ValueError(kind)


class FormJob(Job):
    """Fixed files per RIP, run by RFF, GFF and from external resources."""

    def __init__(self):
        Job.__init__(self)
        self.fixed = {}
        self.current_file = 0

    def define(self, files):
        for i, (n, ops) in enumerate(files):
            self.add(lff(n))
            for op in ops:
                self.add(op_record(op))
            self.fixed[n] = {"ops": ops, "cursor": 0}
        self.add(eff())

    def start(self, signals=0, fixed=0):
        self.add(sdc_fixed(signals, fixed))
        g = self.geometry[self.current]
        self.page = Page(*g)
        self.page.signals = signals
        self.pages[self.current].append(self.page)
        self.current_file = fixed
        for f in self.fixed.values():
            f["cursor"] = 0

    def apply(self, op):
        kind, page = op[0], self.page
        if kind == "box":
            h, w, fill = op[1:]
            page.draw([[1 if fill else 0] * w for _ in range(h)], w)
        elif kind == "spo":
            page.pos = [op[1], op[2]]
        elif kind == "slf":
            page.mode = op[1]
        elif kind == "rff":
            self.call(*op[1:])

    def run(self, n, skip, count):
        f = self.fixed[n]
        f["cursor"] += skip
        if count == 255:
            count = len(f["ops"]) - f["cursor"]
        for _ in range(count):
            op = f["ops"][f["cursor"]]
            f["cursor"] += 1
            self.apply(op)
        if len(f["ops"]) - f["cursor"] == 1:
            op = f["ops"][f["cursor"]]
            f["cursor"] += 1
            self.apply(op)

    def call(self, skip, count, n):
        self.current_file = n
        self.fixed[n]["cursor"] = 0
        self.run(n, skip, count)

    def rff(self, skip, count, n):
        self.add(rff(skip, count, n))
        self.call(skip, count, n)

    def gff(self, skip, count):
        self.add(gff(skip, count))
        self.run(self.current_file, skip, count)

    def resource(self, name, ops):
        self.add(rsrc(name.encode()))
        for op in ops:
            self.apply(op)


def sdc_fixed(signals, fixed):
    body = struct.pack(">HIH", 0, 1, signals) + bytes([0, 0, fixed, 0]) + "JOBONE  ".encode("cp500")
    return record(17, body)


RESOURCE_OPS = [("spo", 30, 30), ("box", 5, 5, 1), ("rff", 0, 255, 1)]


def forms_job():
    j = FormJob()
    j.add(jc2(0x8000))
    j.select(0)
    j.heads(300, 300, [128])
    j.length(100)
    j.define([(0, [("spo", 2, 2), ("box", 4, 60, 1), ("spo", 2, 10), ("box", 2, 60, 1), ("spo", 70, 2),
                   ("box", 10, 2, 1)]),
              (1, [("slf", 3), ("spo", 0, 0), ("box", 20, 20, 1), ("slf", 1)])])
    j.start(fixed=0)
    j.rff(0, 255, 0)
    j.move(10, 50)
    j.box(8, 8, 1)
    j.start(fixed=1)
    j.move(4, 4)
    j.box(30, 30, 1)
    j.gff(1, 2)
    j.rff(0, 2, 1)
    j.move(5, 5)
    j.box(10, 10, 1)
    j.start()
    j.resource("form.res", RESOURCE_OPS)
    j.end()
    return j


def forms_hostile(out):
    def start(*more):
        return [jc2(0x8000), rip(0), phr(300, 300, [64]), spl(40)] + list(more)
    cases = {
        "selfcall": start(lff(0), rff(0, 255, 0), eff(), sdc(), rff(0, 255, 0), sdc()),
        "badfile": start(lff(0), box(1, 1, 1), eff(), sdc(), rff(0, 1, 5), sdc()),
        "nofile": start(sdc(), gff(0, 1), sdc()),
        "shortfile": start(lff(0), box(1, 1, 1), eff(), sdc(), rff(0, 4, 0), sdc()),
        "selfresource": start(sdc(), rsrc(b"self.res"), sdc()),
        "upresource": start(sdc(), rsrc(b"../ijpds/form.res"), sdc()),
        "rootresource": start(sdc(), rsrc(b"/etc/hostname"), sdc()),
        "missingresource": start(sdc(), rsrc(b"missing.res"), sdc()),
    }
    for name, recs in cases.items():
        data, _ = blocked(recs)
        with open(os.path.join(out, "hostile-%s.ijp" % name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "self.res"), "wb") as f:
        f.write(rsrc(b"self.res") + b"\0\0\0\0")


def fdm(number, rot=0, x_esc=0, y_esc=0, code=46):
    return record(code, struct.pack(">iiBB", x_esc, y_esc, rot, number) + "FONT    ".encode("cp500"))


def cdm(ident, width, height, data, options=0, offsets=(0, 0), esc=(0, 0)):
    return record(48, struct.pack(">HBBHHiiii", ident, options, 0, width, height, offsets[0], offsets[1],
                                  esc[0], esc[1]) + data)


def ccd(ident, width, height, algorithm, data, options=0, esc=(0, 0)):
    return record(61, struct.pack(">HBBHHiiiiHHI", ident, options, 0, width, height, 0, 0, esc[0], esc[1], 0,
                                  algorithm, 0) + data)


def fdr(number, rot=0, ils=0):
    return record(19, struct.pack(">HBBBB", 0, 0, ils, rot, number) + "RASTER  ".encode("cp500"))


def cdr(ident, segments, final, data, flags=0):
    return record(20, bytes([ident, 0, segments, flags | final]) + data)


def sdc_text(font, ils):
    body = struct.pack(">HIH", 0, 1, 0) + bytes([font, ils, 0, 0]) + "JOBONE  ".encode("cp500")
    return record(17, body)


def rotate_rows(rows, width, quarter_turns):
    """Quarter turns clockwise."""
    height = len(rows)
    if quarter_turns == 0:
        return rows, width
    if quarter_turns == 2:
        return [list(reversed(r)) for r in reversed(rows)], width
    out = [[0] * height for _ in range(width)]
    for y in range(height):
        for x in range(width):
            if quarter_turns == 1:
                out[x][height - 1 - y] = rows[y][x]
            else:
                out[width - 1 - x][y] = rows[y][x]
    return out, height


class TextJob(Job):
    """Fonts defined by FDM, SFM and FDR with their characters, and text drawn with them."""

    def __init__(self):
        Job.__init__(self)
        self.fonts = {}
        self.font = None
        self.step = (0, 0)

    def define(self, kind, number, chars, rot=0, esc=(0, 0), ils=0, between=()):
        """chars: (record, code or codes, width, height, rows, offsets, escapement) per character."""
        if kind == "FDR":
            self.add(fdr(number, rot, ils))
        else:
            self.add(fdm(number, rot, esc[0], esc[1], 46 if kind == "FDM" else 47))
        for r in between:
            self.add(r)
        font = self.fonts.get(number)
        if font is None:
            font = {"type": {"FDM": 32, "SFM": 33, "FDR": 16}[kind], "rot": rot,
                    "esc": (0, ils) if kind == "FDR" else esc, "glyphs": {}}
            new = True
        else:
            new = False
        for recs, codes, width, height, rows, offsets, escapement in chars:
            for r in recs:
                self.add(r)
            glyph = {"w": width, "h": height, "rows": rows, "off": offsets, "esc": escapement}
            if isinstance(codes, int):
                codes = [codes]
            for c in codes:
                font["glyphs"][c] = glyph
            if new:
                self.fonts[number] = font
                new = False

    def start_text(self, font, ils):
        self.add(sdc_text(font, ils))
        g = self.geometry[self.current]
        self.page = Page(*g)
        self.page.signals = 0
        self.pages[self.current].append(self.page)
        self.font = self.fonts.get(font)
        self.step = (0, ils)

    def blit(self, x0, y0, rows, width):
        page = self.page
        for r, row in enumerate(rows):
            y = y0 + r
            if not 0 <= y < page.height:
                continue
            for c in range(width):
                x = x0 + c
                if 0 <= x < page.width:
                    page.dots[y][x] = combine(page.mode, row[c], page.dots[y][x])

    def line(self, codes):
        page, font = self.page, self.font
        if font is None or not codes:
            return
        r = font["rot"]
        sx0, sy0 = page.origin[0] + page.pos[0], page.origin[1] + page.pos[1]
        far = sx0 if r & 1 else sy0
        step = 2 if font["type"] in (17, 33) else 1
        px, py = sx0, sy0
        for i in range(0, len(codes) - step + 1, step):
            code = codes[i] if step == 1 else codes[i] << 8 | codes[i + 1]
            g = font["glyphs"].get(code)
            if g is None:
                continue
            f, across = g["w"], 0
            if font["type"] in (32, 33) and (g["esc"][0] or g["esc"][1]):
                f, across = g["esc"]
            w, h, (ox, oy) = g["w"], g["h"], g["off"]
            x, y, e = [(px + ox, py + oy, py + oy + h), (px - oy - h, py + ox, px - oy - h),
                       (px - ox - w, py - oy - h, py - oy - h), (px + oy, py - ox - w, px + oy + h)][r]
            rows, rw = rotate_rows(g["rows"], w, r)
            self.blit(x, y, rows, rw)
            far = max(far, e)
            px, py = [(px + f, py + across), (px - across, py + f), (px - f, py - across), (px + across, py - f)][r]
        sx, sy = self.step
        nx, ny = [(sx0 + sx, far + sy), (far - sy, sy0 + sx), (sx0 - sx, far - sy), (far + sy, sy0 - sx)][r]
        page.pos = [nx - page.origin[0], ny - page.origin[1]]

    def iml(self, text):
        self.add(record(12, text))
        self.line(text)

    def sil(self, text):
        self.add(record(43, text))
        self.line(text)

    def sfi(self, font, ils, text):
        self.add(record(11, bytes([font, ils]) + text))
        self.font = self.fonts.get(font)
        self.step = (0, ils)
        self.line(text)

    def sft(self, font, ils):
        self.add(record(44, bytes([font, ils])))
        self.font = self.fonts.get(font)
        self.step = (0, ils)


def glyph_rows(width, height, seed):
    """A pattern per character, 16-bit padded rows of data and the dots."""
    row_bytes = (width + 15) // 16 * 2
    data = bytearray()
    rows = []
    for y in range(height):
        line = bytearray(row_bytes)
        dots = []
        for x in range(width):
            v = 1 if (x * 3 + y * 5 + seed) % 4 != 0 or x == 0 else 0
            dots.append(v)
            if v:
                line[x // 8] |= 0x80 >> (x % 8)
        data += line
        rows.append(dots)
    return bytes(data), rows


def text_job():
    j = TextJob()
    j.add(jc2(0x8000))
    j.select(0)
    j.heads(300, 300, [160])
    j.length(120)
    a_data, a_rows = glyph_rows(6, 8, 1)
    b_data, b_rows = glyph_rows(5, 8, 2)
    c_data, c_rows = glyph_rows(7, 6, 3)
    half = len(c_data) // 2
    # A run-length coded character: 10 x 4 in a 32-bit strip.
    d_words = struct.pack(">III", 0x80, 2, 0xF0C00000) + struct.pack(">II", 0xAAAA0000, 0x5555C000)
    d_rows = [[(w >> (31 - x)) & 1 for x in range(10)] for w in (0xF0C00000, 0xF0C00000, 0xAAAA0000, 0x5555C000)]
    j.define("FDM", 1, [
        ([cdm(0x41, 6, 8, a_data, offsets=(0, 1), esc=(8, 0))], 0x41, 6, 8, a_rows, (0, 1), (8, 0)),
        ([cdm(0x42, 5, 8, b_data)], 0x42, 5, 8, b_rows, (0, 0), (0, 0)),
        ([record(34, b""), cdm(0x43, 7, 6, c_data[:half], options=0x40), record(10, b"hi"),
          cdm(0x43, 7, 6, c_data[half:])], 0x43, 7, 6, c_rows, (0, 0), (0, 0)),
        ([ccd(0x44, 10, 4, 1, d_words, esc=(12, 0))], 0x44, 10, 4, d_rows, (0, 0), (12, 0)),
    ], esc=(0, 10))
    e_data, e_rows = glyph_rows(4, 6, 4)
    j.define("SFM", 2, [([cdm(0x0141, 4, 6, e_data, esc=(7, 0))], 0x0141, 4, 6, e_rows, (0, 0), (7, 0))], rot=1)
    f_rows = [[(x + y) % 2 for x in range(5)] for y in range(7)]
    f_data = b"".join(bytes([sum(v << (7 - x) for x, v in enumerate(r)), 0]) for r in f_rows)
    j.define("FDR", 3, [([cdr(0x31, 1, 5, f_data)], 0x31, 5, 7, f_rows, (0, 0), (0, 0))], ils=10)
    g_data, g_rows = glyph_rows(3, 3, 0)
    j.define("FDM", 4, [([cdm(0x8041, 3, 3, g_data)], list(range(256)), 3, 3, g_rows, (0, 0), (0, 0))])
    j.start_text(1, 12)
    j.move(5, 5)
    j.iml(b"ABCDZ")
    j.sil(b"BA")
    j.sfi(3, 10, b"111")
    j.sft(2, 0)
    j.move(100, 10)
    j.iml(b"\x01\x41\x01\x41\x01")
    j.sfi(4, 4, b"xyz")
    # A character redefined after page 0 was read: page 0 keeps the first glyph.
    a2_data, a2_rows = glyph_rows(6, 8, 3)
    j.define("FDM", 1, [([cdm(0x41, 6, 8, a2_data, esc=(8, 0))], 0x41, 6, 8, a2_rows, (0, 0), (8, 0))])
    j.start_text(1, 3)
    j.move(20, 20)
    j.iml(b"AAB")
    j.end()
    return j


class Output:
    """A page as the input hands it out."""

    def __init__(self, dots, width, height, res_x, res_y, rip, input_page, signals):
        self.dots, self.width, self.height = dots, width, height
        self.res_x, self.res_y, self.rip, self.input_page, self.signals = res_x, res_y, rip, input_page, signals

    raw = Page.raw


def turned(page, turns, rip, position):
    dots, width = rotate_rows(page.dots, page.width, turns)
    odd = turns & 1
    return Output(dots, width, len(dots), page.res_y if odd else page.res_x, page.res_x if odd else page.res_y,
                  rip, position, page.signals)


def stitched(parts, turns, horizontal, position):
    parts = [turned(p, turns, -1, position) for p in parts]
    if horizontal:
        width, height = sum(p.width for p in parts), max(p.height for p in parts)
    else:
        width, height = max(p.width for p in parts), sum(p.height for p in parts)
    dots = [[0] * width for _ in range(height)]
    at = 0
    for p in parts:
        if horizontal:
            x0, y0 = at, (height - p.height if turns == 2 else 0)
            at += p.width
        else:
            x0, y0 = (width - p.width if turns == 1 else 0), at
            at += p.height
        for y in range(p.height):
            for x in range(p.width):
                dots[y0 + y][x0 + x] = p.dots[y][x]
    return Output(dots, width, height, max(p.res_x for p in parts), max(p.res_y for p in parts), -1, position, 0)


class Composite(Output):
    """Parts as the C, M, Y and K of a page: one byte a dot, bit 3 - j for part j."""

    def raw(self):
        stride = (self.width * 8 + 31) // 32 * 4
        out = bytearray()
        for row in self.dots:
            out += bytes(row) + bytes(stride - self.width)
        return bytes(out)


def composite(parts, position):
    width = max(p.width for p in parts if p)
    height = max(p.height for p in parts if p)
    dots = [[0] * width for _ in range(height)]
    for j, p in enumerate(parts[:4]):
        if p is None:
            continue
        for y in range(p.height):
            for x in range(p.width):
                if p.dots[y][x]:
                    dots[y][x] |= 8 >> j
    return Composite(dots, width, height, max(p.res_x for p in parts if p), max(p.res_y for p in parts if p), -1,
                     position, 0)


def write_outputs(out, name, data, pages):
    with open(os.path.join(out, name + ".ijp"), "wb") as f:
        f.write(data)
    lines = []
    for i, page in enumerate(pages):
        raw = "%s-%d.raw" % (name, i)
        with open(os.path.join(out, raw), "wb") as f:
            f.write(page.raw())
        lines.append("%d %d %d %d %d %d %d %s\n" % (page.width, page.height, page.res_x, page.res_y, page.rip,
                                                    page.input_page, page.signals, raw))
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.write("".join(lines))


def bench_job():
    """Two RIPs of 600 dpi pages 5120 dots wide and 7200 long, ten pages each:
    a fixed-file form of boxes, boxes, bitmaps and lines of text. No rasters are
    computed for it: it is the benchmark's job."""
    recs = [jc2(0xC000)]
    glyph, _ = glyph_rows(24, 32, 1)
    bitmap = bytes((i * 7) & 0xFF for i in range(64 * 8))
    for n in (0, 1):
        recs += [rip(n), phr(600, 600, [2560, 2560]), spl(7200), fdm(1, y_esc=40)]
        recs += [cdm(c, 24, 32, glyph, esc=(26, 0)) for c in range(0x41, 0x5B)]
        recs += [lff(0)] + [r for i in range(20) for r in (spo(100 + i * 200, 100), box(40, 150, 1))] + [eff()]
    for page in range(10):
        for n in (0, 1):
            recs += [rip(n), sdc_text(1, 10), rff(0, 255, 0)]
            for i in range(50):
                recs += [spo((i * 97) % 4800, 300 + (i * 131) % 6500), box(60, 200, i % 2)]
            for i in range(20):
                recs += [spo((i * 251) % 5000, 400 + i * 300), ibm(64, 64, bitmap)]
            for i in range(20):
                recs += [spo(200, 500 + i * 320), record(12, b"THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG")]
    recs += [rip(0), eoj(), rip(1), eoj()]
    return blocked(recs)[0]


def fit_job():
    """Pages whose length the job leaves open: each ends half an inch below its lowest mark."""
    j = Job()
    j.add(jc2(0x8000))
    j.select(0)
    j.heads(300, 300, [64])
    for spot in (10, 3300):
        j.start()
        j.move(0, spot)
        j.box(20, 30, 1)
        j.move(2, spot + 2)
        j.box(4, 4, 0)
    j.end()
    for page, lowest in zip(j.pages[0], (30, 3320)):
        # The lowest dot the cursor reached: below the first box, below the second.
        if not 0 <= (page.height - lowest) / page.res_y <= 1.0:
            height = int(page.res_y * 0.5 + lowest)
            page.dots = (page.dots + [[0] * page.width for _ in range(height)])[:height]
            page.height = height
    return j


def page_jobs(out):
    marks = marks_job()
    write_job(out, "marks", marks, [(0, 0), (0, 1)])
    two = two_rip_job()
    write_job(out, "tworip", two, [(0, 0), (1, 0), (0, 1), (1, 1)])
    write_job(out, "tworip-byrip", two, [(0, 0), (0, 1), (1, 0), (1, 1)])
    write_job(out, "tworip-reversed", two, [(1, 0), (0, 0), (1, 1), (0, 1)])
    data = blocked(two.recs)[0]
    write_outputs(out, "tworip-cmyk", data, [composite([two.pages[0][p], two.pages[1][p]], p) for p in (0, 1)])
    write_outputs(out, "tworip-cmyk-reordered", data,
                  [composite([two.pages[1][p], None, two.pages[0][p]], p) for p in (0, 1)])
    # "riprotate" degrees give clockwise quarter turns the other way round: 90 is 3, 270 is 1.
    for degrees in (0, 90, 180, 270):
        turns = (4 - degrees // 90) % 4
        for horizontal in (False, True):
            write_outputs(out, "tworip-stitched-%d%s" % (degrees, "h" if horizontal else "v"), data,
                          [stitched([two.pages[0][p], two.pages[1][p]], turns, horizontal, p) for p in (0, 1)])
        write_outputs(out, "tworip-byrip-%d" % degrees, data,
                      [turned(two.pages[n][p], turns, n, p) for n in (0, 1) for p in (0, 1)])
    hostile_jobs(out)
    forms = forms_job()
    write_job(out, "forms", forms, [(0, 0), (0, 1), (0, 2)])
    with open(os.path.join(out, "form.res"), "wb") as f:
        f.write(b"".join(op_record(op) for op in RESOURCE_OPS) + b"\0\0\0\0")
    forms_hostile(out)
    write_job(out, "text", text_job(), [(0, 0), (0, 1)])
    write_job(out, "fit", fit_job(), [(0, 0), (0, 1)])
    for name, recs in {
        "cdrequivalent": [jc2(0x8000), rip(0), fdr(1), cdr(0x31, 1, 5, b"\0\0", flags=0x80)],
        "cdrstride": [jc2(0x8000), rip(0), fdr(1), cdr(0x31, 0, 5, b"\0\0")],
        "fontnorip": [jc2(0x8000), fdm(1), cdm(0x41, 1, 1, b"\x80\0")],
    }.items():
        with open(os.path.join(out, "hostile-%s.ijp" % name), "wb") as f:
            f.write(blocked(recs)[0])
    with open(os.path.join(out, "bench.ijp"), "wb") as f:
        f.write(bench_job())
    seeds = os.path.join(out, "seeds")
    os.makedirs(seeds, exist_ok=True)
    for name in ("marks", "tworip", "forms", "text", "truncated", "hostile-hugeheads", "hostile-badmode",
                 "hostile-selfcall"):
        with open(os.path.join(out, name + ".ijp"), "rb") as f, open(os.path.join(seeds, name), "wb") as g:
            g.write(f.read())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    recs = records()
    job, listing = blocked(recs)
    with open(os.path.join(out, "records.ijp"), "wb") as f:
        f.write(job)
    write_listing(os.path.join(out, "records.txt"), listing)
    res, res_listing = unblocked(recs)
    with open(os.path.join(out, "records.res"), "wb") as f:
        f.write(res)
    write_listing(os.path.join(out, "records-res.txt"), res_listing)
    with open(os.path.join(out, "ebcdic.txt"), "w") as f:
        f.write(ebcdic())
    page_jobs(out)


if __name__ == "__main__":
    main()
