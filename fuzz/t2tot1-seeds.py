#!/usr/bin/env python3
"""Seeds of the t2tot1 target: a mode byte and a CFF program: the CFF
tables of base-35 OpenType fonts (a sans, a serif italic, the symbols and
the dingbats), one cut short, and small programs of one font whose glyphs
call self-calling and fanning subroutines, overflow the operand stack,
index the transient array out of range and use the refused escapes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "t2tot1")
DIR = "/usr/share/fonts/opentype/urw-base35/"


def cff_table(path):
    data = open(path, "rb").read()
    count = struct.unpack(">H", data[4:6])[0]
    for i in range(count):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        if tag == b"CFF ":
            return data[offset:offset + length]
    raise SystemExit("no CFF table in " + path)


def index(entries):
    if not entries:
        return b"\0\0"
    out = struct.pack(">HB", len(entries), 4)
    offset = 1
    out += struct.pack(">I", offset)
    for e in entries:
        offset += len(e)
        out += struct.pack(">I", offset)
    return out + b"".join(entries)


def num(v):
    if -107 <= v <= 107:
        return bytes([v + 139])
    return bytes([28]) + struct.pack(">h", v)


def dict_int(v):
    return bytes([29]) + struct.pack(">i", v)


def program(glyphs, subrs):
    """A CFF program of the glyphs with local subrs at fixed offsets."""
    header = b"\x01\x00\x04\x04"
    names = index([b"T"])
    strings = index([])
    gsubrs = index([])
    private_body = num(0) + bytes([20]) + num(0) + bytes([21])
    # Top DICT size is fixed (two 5-byte integers and operators, then two more), so offsets are known.
    top_len = 5 + 1 + 5 + 5 + 1
    top_index_len = 2 + 1 + 8 + top_len
    charstrings_at = len(header) + len(names) + top_index_len + len(strings) + len(gsubrs)
    cs = index(glyphs)
    private_at = charstrings_at + len(cs)
    subrs_offset = len(private_body) + 6
    private = private_body + dict_int(subrs_offset) + bytes([19])
    top = dict_int(charstrings_at) + bytes([17]) + dict_int(len(private)) + dict_int(private_at) + bytes([18])
    assert len(top) == top_len
    return header + names + index([top]) + strings + gsubrs + cs + private + index(subrs)


def seed(name, mode, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([mode]) + data)


def main():
    for font, mode in (("NimbusSans-Regular", 0), ("NimbusRoman-Italic", 1), ("StandardSymbolsPS", 2), ("D050000L", 8)):
        seed("seed-" + font, mode, cff_table(DIR + font + ".otf"))
    seed("seed-cut", 0, cff_table(DIR + "C059-Roman.otf")[:3000])
    move = num(10) + num(20) + bytes([21]) + num(50) + bytes([6])
    hints = num(10) + num(20) + num(40) + num(20) + bytes([18]) + num(100) + num(30) + bytes([19, 0xA0])
    glyphs = [
        b"",
        hints + move + bytes([14]),
        hints + move + num(-107) + bytes([10, 14]),                      # calls subr 0, which calls itself
        num(-106) + bytes([10, 14]),                                    # subr 1 fans out
        b"".join(num(1) for _ in range(60)) + bytes([14]),               # beyond the operand stack
        num(1) + num(40) + bytes([12, 20, 14]),                          # put beyond the transient array
        num(5) + bytes([12, 21, 14]),                                    # get inside it
        bytes([12, 16, 14]), bytes([12, 17, 14]), bytes([12, 33, 14]),
        num(100) + num(200) + num(65) + num(194) + bytes([14]),         # seac
        num(0) + num(0) + bytes([21]) + b"".join(num(k) for k in range(1, 13)) + num(50) + bytes([12, 35, 14]),
        num(1) + num(2) + num(3) + num(4) + num(2) + bytes([16]) + bytes([21, 14]),  # blend
    ]
    fan = b"".join(num(-105) + bytes([10]) for _ in range(8)) + bytes([11])
    subrs = [num(-107) + bytes([10, 11]), fan, fan, bytes([11])]
    for mode in (0, 3, 9):
        seed("seed-hostile-%d" % mode, mode, program(glyphs, subrs))


if __name__ == "__main__":
    main()
