#!/usr/bin/env python3
"""Seeds of the xlatsfnts target: a mode byte, glyphs (index, length, data)
and TrueType data: the DejaVu Sans subset the distfonts seeds carry (its hex
string decoded) with its own glyphs, a composite naming a component beyond
the glyph count and one naming itself, the data cut short, and "OTTO"."""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "xlatsfnts")


def dejavu():
    text = open(os.path.join(HERE, "corpus", "distfonts", "seed-type42-dejavu"), "rb").read()
    match = re.search(rb"<([0-9a-f\s]+)>", text)
    return bytes.fromhex(match.group(1).decode().replace("\n", "").replace(" ", ""))


def glyph(index, data):
    return struct.pack(">HB", index, len(data)) + data


def seed(name, mode, glyphs, font):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([mode, len(glyphs)]) + b"".join(glyphs) + font)


def main():
    font = dejavu()
    simple = bytes([0, 1, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0])
    composite = lambda c: bytes([0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0x20]) + struct.pack(">H", c) + bytes(
        [0, 0, 0, 0]) + struct.pack(">H", 1) + bytes([0, 0])
    own = [glyph(0, b""), glyph(1, simple), glyph(2, simple), glyph(3, composite(1))]
    seed("seed-whole", 0, own, font)
    seed("seed-streamed", 1, own, font)
    seed("seed-beyond", 0, [glyph(1, composite(60000))], font)
    seed("seed-self", 1, [glyph(2, composite(2))], font)
    seed("seed-cut", 0, own, font[:600])
    seed("seed-otto", 0, own, b"OTTO" + font[4:200])


if __name__ == "__main__":
    main()
