#!/usr/bin/env python3
"""Writes the HP-GL/2 stick and arc font tables (constant data of the PCL5
input) from the single-stroke simplex Roman design of Debian's
hershey-fonts-data, which it installs when missing:

    make_stickarc.py [output .inc, default tulnorvo/pcl5in/dvrpcl5/src/stickarc_tables.inc]

Each table is a 256-entry index of little-endian end offsets followed by the
characters' drawing programs: a first pair (a move), then elements of a
header byte (count << 2 | kind: 0 move, 1 line, 2 curve) and their signed
byte pairs, relative to the previous point (a curve's three points relative
to its start). The arc font's programs start with the advance width.

Capitals are 32 units high in the stick font's 48-unit cells and 36 units
in the arc font; the codes from 160 on (Roman-8) are composed from the
letters and marks of the design."""
import math
import os
import subprocess
import sys

JHF = "/usr/share/hershey-fonts/rowmans.jhf"


def ensure_data():
    if not os.path.exists(JHF):
        subprocess.check_call(["apt-get", "install", "-y", "-q", "hershey-fonts-data"])


def read_glyphs():
    """ASCII 32 to 126: (left, right, strokes in design coordinates, y down)."""
    text = open(JHF, "rb").read().decode("latin1")
    glyphs, i = [], 0
    while i < len(text):
        if text[i] in "\r\n":
            i += 1
            continue
        count = int(text[i + 5:i + 8])
        i += 8
        chars = []
        while len(chars) < 2 * count:
            if text[i] not in "\r\n":
                chars.append(text[i])
            i += 1
        left, right = ord(chars[0]) - 82, ord(chars[1]) - 82
        strokes, current = [], []
        for k in range(2, len(chars), 2):
            if chars[k] == " " and chars[k + 1] == "R":
                if current:
                    strokes.append(current)
                current = []
            else:
                current.append((ord(chars[k]) - 82, ord(chars[k + 1]) - 82))
        if current:
            strokes.append(current)
        glyphs.append((left, right, strokes))
    return {32 + n: g for n, g in enumerate(glyphs)}


def transform(strokes, dx=0.0, dy=0.0, sx=1.0, sy=1.0, flip=False):
    """Strokes moved and scaled in design coordinates (y down); flip turns
    them upside down about the x-height's middle."""
    out = []
    for s in strokes:
        out.append([(x * sx + dx, ((-y - 5) if flip else y) * sy + dy) for x, y in s])
    return out


# Roman-8 codes 160 to 254: (base, mark) compositions or hand-made pieces.
# Accents drawn over a lower-case letter (x-height at -5); over capitals 7 higher.
MARKS = {
    "grave": [[(1, -8), (-3, -12)]],
    "acute": [[(-1, -8), (3, -12)]],
    "circ": [[(-3, -9), (0, -12), (3, -9)]],
    "tilde": [[(-4, -9), (-2, -11), (2, -9), (4, -11)]],
    "caron": [[(-3, -12), (0, -9), (3, -12)]],
    "diaer": [[(-2, -10), (-2, -9)], [(2, -10), (2, -9)]],
}
ROMAN8 = {
    161: ("A", "grave"), 162: ("A", "circ"), 163: ("E", "grave"), 164: ("E", "circ"), 165: ("E", "diaer"),
    166: ("I", "circ"), 167: ("I", "diaer"), 168: ("", "acute"), 169: ("", "grave"), 170: ("", "circ"),
    171: ("", "diaer"), 172: ("", "tilde"), 173: ("U", "grave"), 174: ("U", "circ"), 175: ("L", "bar"),
    176: ("", "macron"), 177: ("Y", "acute"), 178: ("y", "acute"), 179: ("", "degree"), 180: ("C", "cedilla"),
    181: ("c", "cedilla"), 182: ("N", "tilde"), 183: ("n", "tilde"), 184: ("!", "flip"), 185: ("?", "flip"),
    186: ("o", "cross"), 187: ("L", "bar"), 188: ("Y", "bars"), 189: ("S", "section"), 190: ("f", ""),
    191: ("c", "stroke"), 192: ("a", "circ"), 193: ("e", "circ"), 194: ("o", "circ"), 195: ("u", "circ"),
    196: ("a", "acute"), 197: ("e", "acute"), 198: ("o", "acute"), 199: ("u", "acute"), 200: ("a", "grave"),
    201: ("e", "grave"), 202: ("o", "grave"), 203: ("u", "grave"), 204: ("a", "diaer"), 205: ("e", "diaer"),
    206: ("o", "diaer"), 207: ("u", "diaer"), 208: ("A", "ring"), 209: ("i", "circ"), 210: ("O", "slash"),
    211: ("AE", ""), 212: ("a", "ring"), 213: ("i", "acute"), 214: ("o", "slash"), 215: ("ae", ""),
    216: ("A", "diaer"), 217: ("i", "grave"), 218: ("O", "diaer"), 219: ("U", "diaer"), 220: ("E", "acute"),
    221: ("i", "diaer"), 222: ("B", "sharp"), 223: ("O", "circ"), 224: ("A", "acute"), 225: ("A", "tilde"),
    226: ("a", "tilde"), 227: ("D", "eth"), 228: ("d", "eth"), 229: ("I", "acute"), 230: ("I", "grave"),
    231: ("O", "acute"), 232: ("O", "grave"), 233: ("O", "tilde"), 234: ("o", "tilde"), 235: ("S", "caron"),
    236: ("s", "caron"), 237: ("U", "acute"), 238: ("Y", "diaer"), 239: ("y", "diaer"), 240: ("I", "thorn"),
    241: ("l", "thorn"), 242: (".", "raise"), 243: ("u", "tail"), 244: ("P", "pilcrow"), 245: ("3", "quarter"),
    246: ("-", "long"), 247: ("1", "quarter"), 248: ("1", "half"), 249: ("a", "ordinal"), 250: ("o", "ordinal"),
    251: ("<", "double"), 252: ("", "square"), 253: (">", "double"), 254: ("+", "underline"),
}


def compose(glyphs, code):
    """(left, right, strokes) of a code from 160 on."""
    if code == 160:
        return glyphs[32]
    base, mark = ROMAN8[code]
    if base == "AE" or base == "ae":
        a, e = glyphs[ord(base[0])], glyphs[ord(base[1])]
        wa = a[1] - a[0]
        strokes = transform(a[2], dx=-wa / 4.0, sx=0.75) + transform(e[2], dx=wa / 4.0 + 1, sx=0.75)
        return (a[0], a[1] + 2, strokes)
    if base:
        left, right, strokes = glyphs[ord(base)]
        strokes = [list(s) for s in strokes]
    else:
        left, right, strokes = -6, 6, []
    capital = base[:1].isupper() or base[:1].isdigit()
    lift = -7 if capital else 0
    if mark in MARKS:
        strokes += transform(MARKS[mark], dy=lift)
    elif mark == "ring":
        strokes += transform(glyphs[ord("o")][2], dy=-11 + lift, sx=0.45, sy=0.45)
    elif mark == "cedilla":
        strokes += [[(0, 9), (0, 11), (2, 12), (0, 14), (-2, 14)]]
    elif mark == "flip":
        strokes = transform(strokes, flip=True)
    elif mark == "macron":
        strokes += [[(-4, -10), (4, -10)]]
    elif mark == "degree":
        strokes += transform(glyphs[ord("o")][2], dy=-11, sx=0.5, sy=0.5)
    elif mark == "cross":
        strokes = transform(strokes, sx=0.8, sy=0.8) + [[(-5, -3), (-3, -1)], [(5, -3), (3, -1)],
                                                         [(-5, 7), (-3, 5)], [(5, 7), (3, 5)]]
    elif mark == "bar":
        strokes += [[(left + 2, 0), (right - 4, 0)]]
    elif mark == "bars":
        strokes += [[(-5, 1), (5, 1)], [(-5, 4), (5, 4)]]
    elif mark == "section":
        strokes = transform(strokes, dy=-4, sx=0.7, sy=0.6) + transform(strokes, dy=5, sx=0.7, sy=0.6)
    elif mark == "stroke":
        strokes += [[(0, -6), (0, 12)]]
    elif mark == "slash":
        strokes += [[(7, -13 if capital else -5), (-7, 10)]]
    elif mark == "sharp":
        strokes += [[(-6, 9), (-6, 12)]]
    elif mark == "eth":
        strokes += [[(-7, -1), (0, -1)]] if capital else [[(-2, -9), (6, -13)]]
    elif mark == "thorn":
        strokes += [[(-2, -7), (4, -7), (6, -5), (6, -1), (4, 1), (-2, 1)]] if capital else \
                   [[(-2, 0), (4, 0), (6, 2), (6, 5), (4, 7), (-2, 7)], [(-2, 12), (-2, -12)]]
    elif mark == "raise":
        strokes = transform(strokes, dy=-7)
    elif mark == "tail":
        strokes += [[(-5, -5), (-5, 16)]]
    elif mark == "pilcrow":
        strokes += [[(2, -12), (2, 9)], [(5, -12), (5, 9)]]
    elif mark in ("quarter", "half"):
        digit = transform(strokes, dx=-5, dy=-6, sx=0.4, sy=0.4)
        under = glyphs[ord("4" if mark == "quarter" else "2")][2]
        strokes = digit + transform(under, dx=5, dy=5, sx=0.4, sy=0.4) + [[(6, -12), (-6, 9)]]
    elif mark == "long":
        strokes = [[(-10, 0), (10, 0)]]
        left, right = -11, 11
    elif mark == "ordinal":
        strokes = transform(strokes, dy=-9, sx=0.6, sy=0.6) + [[(-4, -3), (4, -3)]]
    elif mark == "double":
        strokes = transform(strokes, dx=-3, sx=0.5, sy=0.6) + transform(strokes, dx=3, sx=0.5, sy=0.6)
    elif mark == "square":
        strokes = [[(-4, -4), (4, -4), (4, 4), (-4, 4), (-4, -4)], [(-4, -2), (4, -2)], [(-4, 0), (4, 0)],
                   [(-4, 2), (4, 2)]]
    elif mark == "underline":
        strokes += [[(-8, 11), (8, 11)]]
    return (left, right, strokes)


def program(strokes, start=None):
    """Bytes of a drawing program of moves and lines from integer points."""
    out, header_less, last = bytearray(), True, (0, 0)

    def sb(v):
        if v < -128 or v > 127:
            raise ValueError("coordinate out of range")
        return v & 255

    for s in strokes:
        pts = [(int(round(x)), int(round(y))) for x, y in s]
        first = pts[0]
        if header_less:
            out += bytes([sb(first[0] - last[0]), sb(first[1] - last[1])])
            header_less = False
        else:
            out += bytes([1 << 2 | 0, sb(first[0] - last[0]), sb(first[1] - last[1])])
        last = first
        rest = pts[1:]
        while rest:
            chunk, rest = rest[:63], rest[63:]
            out.append(len(chunk) << 2 | 1)
            for p in chunk:
                out += bytes([sb(p[0] - last[0]), sb(p[1] - last[1])])
                last = p
    return bytes(out)


def design(glyph, scale, x_of):
    """Strokes in font units (y up from the baseline) of a Hershey glyph."""
    left, right, strokes = glyph
    return [[(x_of(x, left), (9 - y) * scale) for x, y in s] for s in strokes]


# The rows the format fixes.
STICK_FIXED = {
    65: [[(0, 0), (16, 32), (32, 0)], [(4, 8), (28, 8)]],
    72: [[(0, 0), (0, 32)], [(32, 32), (32, 0)], [(0, 17), (32, 17)]],
}
ARC_FIXED = {
    65: (40, [[(0, 0), (15, 36), (30, 0)], [(5, 12), (25, 12)]]),
    108: (11, [[(0, 0), (0, 36)]]),
}


def arc_zero():
    """The arc font's 0: a move to (2, 7) and eight curves round the oval."""
    cx, cy, a, b = 17.0, 18.0, 15.0, 18.0
    pts = [(2, 7)] + [(cx + a * math.cos(math.radians(t)), cy + b * math.sin(math.radians(t)))
                      for t in (270, 315, 0, 45, 90, 135, 180)] + [(2, 7)]
    pts = [(int(round(x)), int(round(y))) for x, y in pts]
    out = bytearray([2 & 255, 7])
    out.append(8 << 2 | 2)
    for i in range(8):
        p0, p3 = pts[i], pts[i + 1]
        # Controls a third of the way along the tangents of the oval.
        t0 = math.atan2((p0[1] - cy) / b, (p0[0] - cx) / a)
        t3 = math.atan2((p3[1] - cy) / b, (p3[0] - cx) / a)
        if t3 < t0:
            t3 += 2 * math.pi
        k = 4.0 / 3.0 * math.tan((t3 - t0) / 4.0)
        c1 = (p0[0] - k * a * math.sin(t0), p0[1] + k * b * math.cos(t0))
        c2 = (p3[0] + k * a * math.sin(t3), p3[1] - k * b * math.cos(t3))
        for q in (c1, c2, p3):
            out += bytes([int(round(q[0] - p0[0])) & 255, int(round(q[1] - p0[1])) & 255])
    return bytes(out)


def table(entries):
    index, data = [], bytearray()
    for code in range(256):
        data += entries.get(code, b"")
        index.append(len(data))
    if len(data) + 512 > 32767:
        raise ValueError("table too large")
    return b"".join(i.to_bytes(2, "little") for i in index) + bytes(data)


def build():
    glyphs = read_glyphs()
    stick, arc = {}, {}
    ss, sa = 32 / 21.0, 36 / 21.0
    for code in list(range(33, 127)) + list(range(161, 255)):
        if code in STICK_FIXED:
            stick[code] = program(STICK_FIXED[code])
            continue
        g = glyphs[code] if code < 127 else compose(glyphs, code)
        strokes = design(g, ss, lambda x, left: 16 + x * ss * 0.9)
        if strokes:
            stick[code] = program(strokes)
    for code in list(range(32, 128)) + list(range(160, 255)):
        if code in ARC_FIXED:
            width, strokes = ARC_FIXED[code]
            arc[code] = bytes([width]) + program(strokes)
            continue
        if code == 48:
            arc[code] = bytes([36]) + arc_zero()
            continue
        if code == 32 or code == 160:
            arc[code] = bytes([38])
            continue
        if code == 127:
            # A block.
            g = (-8, 8, [[(-5, -12), (5, -12), (5, 9), (-5, 9), (-5, -12)]])
        else:
            g = glyphs[code] if code < 127 else compose(glyphs, code)
        width = max(10, min(64, int(round((g[1] - g[0]) * sa))))
        strokes = design(g, sa, lambda x, left: (x - left) * sa)
        arc[code] = bytes([width]) + (program(strokes) if strokes else b"")
    return table(stick), table(arc)


def emit(name, data):
    lines = ["static const uint8_t %s[%d] = {" % (name, len(data))]
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(str(b) for b in data[i:i + 20]) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main():
    ensure_data()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tulnorvo/pcl5in/dvrpcl5/src/stickarc_tables.inc")
    stick, arc = build()
    with open(out, "w") as f:
        f.write("// Written by scripts/make_stickarc.py from the simplex Roman design of\n"
                "// hershey-fonts-data; edit the script, not this file.\n")
        f.write(emit("kStickTable", stick))
        f.write(emit("kArcTable", arc))


if __name__ == "__main__":
    main()
