#!/usr/bin/python3
"""Writes symbolsetdata.cpp: the 39 built-in symbol-set records, their shared
code table and the Hebrew and Latin/Greek tables, from the code pages Debian
publishes (glibc charmaps, the AFM encodings of fonts-urw-base35, the Adobe
Glyph List of fontTools).

  make-symbol-sets.py OUTPUT      write the source
  make-symbol-sets.py --check F   exit 1 when F differs from what would be written
"""
import gzip
import re
import sys

from fontTools import agl

CHARMAPS = "/usr/share/i18n/charmaps"
AFMS = "/usr/share/fonts/type1/urw-base35"
NONE = 0xFFFF

# IBM PC graphic characters at codes 1 to 31, then code 127.
PC_GRAPHICS = [
    0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A,
    0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192,
    0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x2302,
]
PC8_FAMILY = {"9T", "10U", "11U", "12U", "13U", "17U", "26U"}

# glibc's MACINTOSH charmap predates the maker's current table at two codes
# (increment and the maker's logo); the current table holds.
CHARMAP_FIXES = {"MACINTOSH": {0xC6: 0x2206, 0xF0: 0xF8FF}}

# name, value, type, Unicode range, MSL range (None: no map), Unicode and MSL requirements, source
SETS = [
    ("0D", 4, 0, (32, 127), (32, 127), 0x00000000C2000001, 0x8000000000000000, "cm:NS_4551-1"),
    ("0I", 9, 0, (32, 127), (32, 127), 0x00000000C0000001, 0x8000000000000000, "cm:IT"),
    ("0N", 14, 1, (32, 255), (32, 255), 0x00000000C4000001, 0x8000000000000000, "cm:ISO-8859-1"),
    ("0S", 19, 0, (32, 127), (32, 127), 0x00000000C0000001, 0x8000000000000000, "cm:SEN_850200_B"),
    ("0U", 21, 0, (32, 127), (32, 127), 0x0000000080000001, 0x8000000000000000, "cm:ANSI_X3.4-1968"),
    ("1E", 37, 0, (32, 127), (32, 127), 0x00000000C2000001, 0x8000000000000000, "cm:BS_4730"),
    ("1F", 38, 0, (32, 127), (32, 127), 0x00000000C0000001, 0x8000000000000000, "cm:NF_Z_62-010"),
    ("1G", 39, 0, (32, 127), (32, 127), 0x00000000C0000001, 0x8000000000000000, "cm:DIN_66003"),
    ("1U", 53, 0, (32, 127), (32, 127), 0x0000000082000001, 0x8000000000000000, "none"),
    ("2N", 78, 1, (32, 255), (32, 255), 0x00000000A0000001, 0xC000000000000000, "cm:ISO-8859-2"),
    ("2S", 83, 0, (32, 127), (32, 127), 0x00000000C0000001, 0x8000000000000000, "cm:ES"),
    ("4U", 149, 1, (32, 254), None, 0x00000000C2000001, 0x0000000000000000, "cm:HP-ROMAN9"),
    ("5M", 173, 1, (32, 254), (32, 254), 0x0000000080080001, 0x8000000400000000, "afm:StandardSymbolsPS"),
    ("5N", 174, 1, (32, 255), (32, 255), 0x0000000094000001, 0xA000000000000000, "cm:ISO-8859-9"),
    ("5T", 180, 2, (32, 255), (32, 255), 0x0000000098000001, 0xA000000000000000, "cm:CP1254"),
    ("6J", 202, 2, (32, 248), (32, 248), 0x0000000000040001, 0x8000000600000000, "none"),
    ("6N", 206, 1, (32, 255), (32, 255), 0x0000000080100001, 0x1000000000000000, "cm:ISO-8859-10"),
    ("7J", 234, 1, (32, 254), (32, 254), 0x00000000CE000001, 0x8000000200000000, "none"),
    ("8M", 269, 1, (32, 254), (32, 254), 0x0000000080080001, 0x8000000400000000, "none"),
    ("8U", 277, 1, (32, 254), (32, 254), 0x00000000C2000001, 0x8000000000000000, "cm:HP-ROMAN8"),
    ("9E", 293, 2, (32, 255), (32, 255), 0x00000000A8000001, 0xC000000000000000, "cm:CP1250"),
    ("9J", 298, 2, (4, 255), (4, 255), 0x00000000CC000001, 0x8000000000000000, "cm:IBM1004"),
    ("9N", 302, 1, (32, 255), None, 0x00000000C4000001, 0x0000000000000000, "cm:ISO-8859-15"),
    ("9T", 308, 2, (1, 255), (1, 255), 0x0000000090400001, 0xA000000200000000, "cm:IBM857"),
    ("9U", 309, 2, (32, 255), (32, 255), 0x00000000C4000001, 0x8000000000000000, "cm:CP1252"),
    ("10J", 330, 1, (32, 251), (32, 251), 0x00000000CC800001, 0x8000000000000000, "afm:NimbusSans-Regular"),
    ("10U", 341, 2, (1, 255), (1, 255), 0x00000000C0400001, 0x8000000200000000, "cm:IBM437"),
    ("11U", 373, 2, (1, 255), (1, 255), 0x00000000C0400001, 0x8000000200000000, "cm:IBM865"),
    ("12J", 394, 2, (32, 255), (32, 255), 0x00000000C9000001, 0x8000000600000000, "cm:MACINTOSH"),
    ("12U", 405, 2, (1, 255), (1, 255), 0x00000000C4400001, 0x8000000200000000, "cm:IBM850"),
    ("13U", 437, 2, (1, 255), None, 0x00000000C4400001, 0x0000000000000000, "cm:IBM858"),
    ("14L", 460, 2, (32, 255), None, 0x0000000000000000, 0x0000000000000000, "pua"),
    ("15U", 501, 1, (32, 127), (32, 127), 0x0000000080080001, 0x8000000400000000, "none"),
    ("17U", 565, 2, (1, 255), (1, 255), 0x00000000A0400001, 0xC000000200000000, "cm:IBM852"),
    ("19L", 620, 2, (32, 255), (32, 254), 0x0000000088100001, 0x1000000000000000, "cm:CP1257"),
    ("19M", 621, 1, (32, 254), None, 0x0000000000000000, 0x0000000000000000, "pua"),
    ("19U", 629, 2, (32, 255), (32, 255), 0x00000000C8000001, 0x8000000000000000, "cm:CP1252"),
    # glibc names the IBM775 code page CP775.
    ("26U", 853, 2, (1, 255), (1, 254), 0x0000000080500001, 0x1000000200000000, "cm:CP775"),
    ("579L", 18540, 2, (32, 255), (33, 254), 0x0000000000000000, 0x0000000000000000, "pua"),
]

LINE = re.compile(r"^<U([0-9A-Fa-f]{4,8})>\s+/x([0-9A-Fa-f]{2})\s")


def is_control(u):
    return u <= 0x1F or 0x7F <= u <= 0x9F


def charmap(name):
    table = {}
    with gzip.open(f"{CHARMAPS}/{name}.gz", "rt", encoding="latin-1") as f:
        inside = False
        for line in f:
            if line.startswith("CHARMAP"):
                inside = True
                continue
            if line.startswith("END CHARMAP"):
                break
            m = LINE.match(line) if inside else None
            if m:
                code = int(m.group(2), 16)
                u = int(m.group(1), 16)
                if code not in table and u <= 0xFFFF:
                    table[code] = u
    table.update(CHARMAP_FIXES.get(name, {}))
    return {c: (NONE if is_control(u) else u) for c, u in table.items()}


def afm(name):
    table = {}
    with open(f"{AFMS}/{name}.afm", encoding="latin-1") as f:
        for line in f:
            m = re.match(r"^C\s+(-?\d+)\s*;.*?\bN\s+(\S+)\s*;", line)
            if not m or int(m.group(1)) < 0:
                continue
            uv = agl.LEGACY_AGL2UV.get(m.group(2))
            if uv:
                table[int(m.group(1))] = uv[0]
    return table


def unicode_map(name, source, first, last):
    if source == "none":
        return [NONE] * (last - first + 1)
    if source == "pua":
        return [0xF000 + c for c in range(first, last + 1)]
    kind, what = source.split(":")
    table = charmap(what) if kind == "cm" else afm(what)
    if name in PC8_FAMILY:
        for c in range(1, 32):
            table[c] = PC_GRAPHICS[c - 1]
        table[127] = PC_GRAPHICS[31]
    return [table.get(c, NONE) for c in range(first, last + 1)]


def hebrew():
    cp = charmap("IBM862")
    out = [0 if c < 32 else cp.get(c, NONE) for c in range(256)]
    for c, u in ((0x5E, 0x02C6), (0x7E, 0x02DC), (0x7F, 0x2302), (0xFA, 0x2219), (0xFE, 0x25AA)):
        out[c] = u
    return out


def latin_greek():
    cp = charmap("ISO-8859-7")
    out = []
    for c in range(32, 256):
        if 0x7F <= c <= 0x9F or c in (0xAE, 0xD2):
            out.append(NONE)
        elif c == 0xFF:
            out.append(0)
        else:
            out.append(cp.get(c, NONE))
    return out


def words(values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(f"0x{v:04X}" for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def generate():
    codes = []
    records = []
    for name, value, kind, urange, mrange, ureq, mreq, source in SETS:
        umap = unicode_map(name, source, *urange)
        ustart = len(codes)
        codes += umap
        ucount = sum(1 for v in umap if v != NONE)
        if mrange:
            # The MSL numbering is the project's own: the Unicode value of the same code.
            mmap = [umap[c - urange[0]] if urange[0] <= c <= urange[1] else NONE
                    for c in range(mrange[0], mrange[1] + 1)]
            mstart = len(codes)
            codes += mmap
            mfirst, mlast, mcount = mrange[0], mrange[1], sum(1 for v in mmap if v != NONE)
        else:
            mfirst = mlast = mcount = mstart = 0
        records.append(
            f"    {{{value}, {kind}, 0x{ureq >> 32:08X}u, 0x{ureq & 0xFFFFFFFF:08X}u, "
            f"0x{mreq >> 32:08X}u, 0x{mreq & 0xFFFFFFFF:08X}u, 0, "
            f"{{{urange[0]}, {urange[1]}, {min(ucount, 255)}, {ustart}}}, "
            f"{{{mfirst}, {mlast}, {min(mcount, 255)}, {mstart}}}}},  // {name}")
    out = [
        "// Generated by pclfonts/tools/make-symbol-sets.py from Debian's published code pages; do not edit.",
        '#include "symbolsetdata.h"',
        "",
        "namespace TulnOrvo::SymbolSetData {",
        "",
        f"const uint16_t kCodes[kCodeCount] = {{",
        words(codes),
        "};",
        "",
        "const SetRecord kSets[kSetCount] = {",
        "\n".join(records),
        "};",
        "",
        "const uint16_t kHebrew[256] = {",
        words(hebrew()),
        "};",
        "",
        "const uint16_t kLatinGreek[224] = {",
        words(latin_greek()),
        "};",
        "",
        "}  // namespace TulnOrvo::SymbolSetData",
        "",
    ]
    if len(codes) != 14215:
        sys.exit(f"the code table holds {len(codes)} entries, not 14215")
    return "\n".join(out)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() != generate():
                sys.exit(f"{sys.argv[2]} differs from what the script writes: run it again and commit the result")
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write(generate())


if __name__ == "__main__":
    main()
