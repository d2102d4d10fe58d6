#!/usr/bin/env python3
"""Seeds of the distglyphs target: one mode byte (0 width kept, 1 a target
width, 2 collapsed counter masks over two blended masters, 3 a DICT
operand), a charstring (16-bit length and bytes), then the local and the
global Subrs INDEX in the CFF layout. The font seeds carry glyphs of the CFF
fonts of fonts-urw-base35 with their fonts' own Subrs; the others are the
hostile cases the flattener refuses."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "distglyphs")
OTF = "/usr/share/fonts/opentype/urw-base35/"


def index_at(data, pos):
    """(entries, position after) of the CFF INDEX at pos."""
    count = struct.unpack(">H", data[pos:pos + 2])[0]
    if count == 0:
        return [], pos + 2
    size = data[pos + 2]
    offs = []
    at = pos + 3
    for _ in range(count + 1):
        offs.append(int.from_bytes(data[at:at + size], "big"))
        at += size
    base = at - 1
    return [data[base + offs[i]:base + offs[i + 1]] for i in range(count)], base + offs[-1]


def dict_ops(data):
    """Operator -> operands of a DICT."""
    out, stack, i = {}, [], 0
    while i < len(data):
        b = data[i]
        if b <= 21:
            op = b
            if b == 12:
                op = 1200 + data[i + 1]
                i += 1
            out[op] = stack
            stack = []
            i += 1
        elif b == 28:
            stack.append(struct.unpack(">h", data[i + 1:i + 3])[0])
            i += 3
        elif b == 29:
            stack.append(struct.unpack(">i", data[i + 1:i + 5])[0])
            i += 5
        elif b == 30:
            i += 1
            while True:
                v = data[i]
                i += 1
                if (v & 15) == 15 or (v >> 4) == 15:
                    break
            stack.append(0)
        elif b <= 246:
            stack.append(b - 139)
            i += 1
        elif b <= 250:
            stack.append((b - 247) * 256 + data[i + 1] + 108)
            i += 2
        else:
            stack.append(-(b - 251) * 256 - data[i + 1] - 108)
            i += 2
    return out


def cff_of(path):
    data = open(path, "rb").read()
    tables = struct.unpack(">H", data[4:6])[0]
    for t in range(tables):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * t:28 + 16 * t])
        if tag == b"CFF ":
            return data[offset:offset + length]
    raise SystemExit("no CFF table in " + path)


def raw_index(entries):
    if not entries:
        return b"\0\0"
    offs, at = [1], 1
    for e in entries:
        at += len(e)
        offs.append(at)
    size = 1 if at < 256 else 2 if at < 65536 else 3 if at < (1 << 24) else 4
    return struct.pack(">HB", len(entries), size) + b"".join(o.to_bytes(size, "big") for o in offs) + b"".join(entries)


def seed(name, mode, charstring, local=(), glob=()):
    os.makedirs(OUT, exist_ok=True)
    body = bytes([mode]) + struct.pack(">H", len(charstring)) + charstring + raw_index(list(local)) + raw_index(list(glob))
    open(os.path.join(OUT, name), "wb").write(body)


def font_seeds(path, glyphs, tag):
    cff = cff_of(path)
    pos = cff[2]
    _, pos = index_at(cff, pos)              # names
    tops, pos = index_at(cff, pos)           # top DICTs
    _, pos = index_at(cff, pos)              # strings
    gsubrs, pos = index_at(cff, pos)
    top = dict_ops(tops[0])
    charstrings, _ = index_at(cff, top[17][0])
    size, offset = top[18]
    private = dict_ops(cff[offset:offset + size])
    lsubrs = []
    if 19 in private:
        lsubrs, _ = index_at(cff, offset + private[19][0])
    for g in glyphs:
        if g < len(charstrings):
            seed("font-%s-%d-mode%d" % (tag, g, g % 3), g % 3, charstrings[g], lsubrs, gsubrs)


font_seeds(OTF + "NimbusSans-Regular.otf", [0, 1, 3, 36, 66, 120, 200], "sans")
font_seeds(OTF + "NimbusRoman-Italic.otf", [2, 40, 80, 160], "roman-italic")
font_seeds(OTF + "C059-Bold.otf", [5, 50, 99], "c059-bold")
font_seeds(OTF + "Z003-MediumItalic.otf", [10, 30], "z003")
font_seeds(OTF + "StandardSymbolsPS.otf", [7, 70], "symbols")

# The operators and their limits.
seed("arith-5-10-add", 0, bytes([144, 149, 12, 10, 139, 21, 14]))
seed("stems-30-pairs-width", 1, bytes([149] * 60 + [18, 14]))
seed("masks-collapsed", 2, bytes([149, 159, 1, 20, 0x80, 20, 0x80, 14]))
seed("dict-arith", 3, bytes([144, 149, 12, 10, 140, 12, 24]))
seed("accent-endchar", 0, bytes([139, 139, 204, 247, 86, 14]))
seed("store-load-roll-index", 0, bytes([140, 141, 142, 142, 140, 12, 30, 140, 12, 29, 139, 139, 139, 141, 12, 8,
                                        140, 139, 141, 12, 13, 21, 14]))
seed("hostile-self-calling-subr", 0, bytes([32, 10, 14]), [bytes([32, 10, 11])])
seed("hostile-fan-of-subrs", 0, bytes([32, 10, 14]),
     [bytes([k + 33, 10, k + 33, 10, 11]) for k in range(9)] + [bytes([149, 149, 5] * 50 + [11])])
seed("hostile-return-at-top", 0, bytes([11]))
seed("hostile-cut-operand", 0, bytes([28, 1]))
seed("hostile-othersubr-pops", 0, bytes([140, 141, 12, 16, 12, 17, 12, 17]))
seed("hostile-offsets-past-data", 0, bytes([32, 10, 14]), [bytes([11])])
# Malformed charstrings that flatten: the result must flatten to itself.
seed("stable-numbers-and-unknown-operators", 0, bytes([149, 0, 150, 2, 12, 0, 151, 9, 13, 15, 17, 12, 38, 152]))
seed("stable-stems-and-200-numbers", 1, bytes([149, 159, 1] + [140] * 200))
seed("stable-roll-of-nothing", 0, bytes([149, 159, 139, 140, 12, 30, 1, 14]))
seed("stable-60-implicit-stems", 1, bytes([149] * 60 + [19, 0xF0, 0x0F, 0xAA, 0x55, 14]))
seed("stable-operands-under-a-flex", 0, bytes([140, 140] + [139] * 13 + [12, 35, 12, 10, 21, 14]))
# A local INDEX whose second offset points far past its one byte of data.
open(os.path.join(OUT, "hostile-offsets-past-data"), "wb").write(
    bytes([0]) + struct.pack(">H", 3) + bytes([32, 10, 14]) + bytes([0, 1, 1, 1, 200, 11]) + b"\0\0")

# Composite TrueType glyphs (mode bit 4): entries of a length byte and glyph data; components
# nested, of every record size, calling themselves, cut short, and glyphs of DejaVu Sans.
def tt_seed(name, entries):
    os.makedirs(OUT, exist_ok=True)
    open(os.path.join(OUT, name), "wb").write(bytes([4]) + b"".join(bytes([len(e)]) + e for e in entries))


SIMPLE = bytes.fromhex("00010000000000100010")
def composite(records):
    return bytes.fromhex("FFFF0000000000100010" + records)


tt_seed("tt-components", [SIMPLE, SIMPLE, composite("002000010000000000000000"),
                          composite("00A1000200000000400000000000400000000004" + "0000"), SIMPLE,
                          composite("000000050000"), composite("0020000100")])
tt_seed("tt-chain", [composite("0000%04X0000" % (k + 1)) for k in range(40)])


def sfnt_seed(name, glyphs):
    """Mode bit 8: an sfnt program of head, loca (long offsets) and glyf holding the glyphs."""
    os.makedirs(OUT, exist_ok=True)
    glyf = b"".join(glyphs)
    offs, at = [0], 0
    for g in glyphs:
        at += len(g)
        offs.append(at)
    head = bytearray(54)
    head[50:52] = struct.pack(">h", 1)
    loca = b"".join(struct.pack(">I", o) for o in offs)
    tables = [(b"head", bytes(head)), (b"loca", loca), (b"glyf", glyf)]
    at = 12 + 16 * len(tables)
    directory, body = b"", b""
    for tag, data in tables:
        directory += tag + struct.pack(">III", 0, at, len(data))
        body += data
        at += len(data)
    program = struct.pack(">IHHHH", 0x10000, len(tables), 0, 0, 0) + directory + body
    open(os.path.join(OUT, name), "wb").write(bytes([8]) + program)


sfnt_seed("sfnt-components", [SIMPLE, SIMPLE, composite("002000010000000000000000"),
                               composite("00A1000200000000400000000000400000000004" + "0000"), SIMPLE,
                               composite("000000050000")])


def dejavu_glyphs(count):
    """The first glyphs of DejaVu Sans's glyf table, composites among them."""
    data = open("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb").read()
    tables = {}
    for t in range(struct.unpack(">H", data[4:6])[0]):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * t:28 + 16 * t])
        tables[tag] = (offset, length)
    long_loca = struct.unpack(">h", data[tables[b"head"][0] + 50:tables[b"head"][0] + 52])[0] == 1
    lo, _ = tables[b"loca"]
    go, _ = tables[b"glyf"]
    out = []
    for g in range(count):
        if long_loca:
            a, z = struct.unpack(">II", data[lo + 4 * g:lo + 4 * g + 8])
        else:
            a, z = (2 * v for v in struct.unpack(">HH", data[lo + 2 * g:lo + 2 * g + 4]))
        out.append(data[go + a:go + z][:255])
    return out


tt_seed("tt-dejavu-first-glyphs", dejavu_glyphs(60))
