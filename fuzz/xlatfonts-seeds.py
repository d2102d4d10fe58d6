#!/usr/bin/env python3
"""Seeds of the xlatfonts target: one per kind of font, in the byte form
fuzz_xlatfonts.cpp reads. The names and glyph bytes of the Type 1 seeds come
from a base-35 font as installed (its FontName and a piece of its eexec
part); the TrueType seeds carry DejaVu Sans cut to a few glyphs with
pyftsubset (both installed by scripts/install-deps.sh)."""
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "xlatfonts")
BASE35 = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

KINDS = {"type1": 0, "type3": 1, "cid0": 2, "cid1": 3, "cid2": 4, "type42": 5, "type0": 6}


def text(s):
    b = s.encode("latin-1")[:255]
    return bytes([len(b)]) + b


def font(name, flags, glyph_bytes, composite=False, descendants=()):
    b = bytes([flags, 7]) + text(name) + bytes([3])  # flags, identity, name, stroke width
    if flags & 32:
        b += text("Times-Roman")
    if flags & 64:
        b += text("Times-Roman")
    if flags & 128 and not composite:
        b += bytes([255, 1, 0, 1, 2, 1, 1])  # encoding of 256 codes, .notdef then A, B
    b += bytes([0, 0xF0, 60, 80]) + bytes([0])  # box, matrix
    b += bytes([0x3F | (0x80 if composite else 0), 2, 1])  # CID values, flags, one FD
    if not composite:
        b += bytes([0, 30])  # glyph count (TrueType kinds read it)
    else:
        b += text("Test-H") + bytes([len(descendants)])
        for kind, d in descendants:
            b += bytes([kind]) + d
    b += bytes([0])  # horizontal
    # Two glyphs, the second dataless.
    g = bytes([0, 1, 65, len(glyph_bytes)]) + glyph_bytes + bytes([0, 250])
    g += bytes([0, 1, 97, 0, 1])
    return b + bytes([2]) + g + bytes([1, 0])


def cmap():
    b = text("Test-H") + bytes([4, 0, 3])
    b += bytes([2, 0, 0, 0xFF, 0xFF])  # codespace
    b += bytes([2 | 8, 0, 0x20, 0, 0x5E, 0, 1])  # cid range
    b += bytes([1 | 24, 0, 0, 0, 0x1F, 0, 1])  # notdef range
    return b + bytes([1, 0, 1, 1]) + text("Adobe") + text("Japan1")


def write(name, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    program = open(BASE35, "rb").read()
    m = re.search(rb"/FontName\s*/(\S+)", program)
    name = m.group(1).decode("latin-1") if m else "NimbusRoman-Regular"
    at = program.find(b"eexec") + 6
    piece = program[at:at + 24]
    with tempfile.TemporaryDirectory() as tmp:
        cut = os.path.join(tmp, "cut.ttf")
        subprocess.run(["pyftsubset", DEJAVU, "--text=AB", "--glyph-names", "--notdef-outline",
                        "--output-file=" + cut], check=True)
        sfnt = open(cut, "rb").read()
    for kind, k in KINDS.items():
        opts = k | (8 if kind in ("type42", "cid2") else 0)
        body = font("ABCDEF+" + name if kind != "type0" else "Comp-H", 0xFF if kind != "cid1" else 0x83, piece,
                    kind == "type0", [(2, font(name, 0x83, piece))] if kind == "type0" else ())
        data = bytes([opts, 0]) + body + bytes([1]) + cmap()
        if kind in ("type42", "cid2"):
            data += b"\xff\xfe" + sfnt
        write("seed-" + kind, data)
    # Resident fonts under allfonts and nocid.
    write("seed-resident-allfonts", bytes([0 | 32, 1]) + font(name, 0x61, piece))
    write("seed-nocid", bytes([2 | 16, 2]) + font(name, 0x83, piece))


if __name__ == "__main__":
    main()
