#!/usr/bin/env python3
"""Remakes common/support/unicodetables.cpp, the character tables of the line
breaking and script classification (common/support/textanalysis.cpp).

Run by hand when the tables are to change; the build only compiles the file
kept in the repository and needs no Unicode data. The data come from Debian's
unicode-data package (installed here when missing), which carries Unicode
15.0. The tables follow older versions:
- line-break classes: only code points assigned by Unicode 6.0 (DerivedAge)
  get a class, later ones are left to XX; classes added after 6.0 fold into
  the 6.0 class they split from (HL to AL, CJ to NS, ZWJ to CM, RI, EB and EM
  to AL); characters whose class changed since keep their 15.0 class;
- scripts: only code points assigned by Unicode 4.0 and only the scripts the
  analysis numbers (SCRIPTS below) get an entry; everything else reads 0;
- simplified Han: the Han characters from U+3400 to U+9FA5 whose
  kTraditionalVariant (Unihan) names another character.
The explicit class ranges of textanalysis.cpp (Latin-1, U+2E80 to U+4DBF and
the coarse ranges) take precedence over the generated classes, so the table
covers only U+0100 to U+2E7F and U+A4D0 to U+D7FF.
"""
import bz2
import os
import subprocess
import sys

DATA = "/usr/share/unicode"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "common", "support", "unicodetables.cpp")

CLASSES = ["OP", "CL", "CP", "QU", "GL", "NS", "EX", "SY", "IS", "PR",
           "PO", "NU", "AL", "ID", "IN", "HY", "BA", "BB", "B2", "ZW",
           "CM", "WJ", "H2", "H3", "JL", "JV", "JT", "BK", "CR", "LF",
           "NL", "SG", "SP", "CB", "AI", "SA", "XX"]
FOLD = {"HL": "AL", "CJ": "NS", "ZWJ": "CM", "RI": "AL", "EB": "AL", "EM": "AL"}
GENERATED = [(0x0100, 0x2E7F), (0xA4D0, 0xD7FF)]

SCRIPTS = {
    "Arabic": 2, "Armenian": 3, "Bengali": 5, "Bopomofo": 6, "Braille": 7, "Buhid": 9,
    "Canadian_Aboriginal": 10, "Cherokee": 13, "Cypriot": 15, "Cyrillic": 16, "Devanagari": 17,
    "Deseret": 18, "Ethiopic": 19, "Georgian": 20, "Gothic": 22, "Greek": 23, "Gujarati": 24,
    "Gurmukhi": 25, "Hangul": 26, "Han": 27, "Hanunoo": 28, "Hebrew": 29, "Hiragana": 30,
    "Old_Italic": 32, "Katakana": 34, "Khmer": 36, "Kannada": 37, "Lao": 38, "Latin": 39,
    "Limbu": 41, "Linear_B": 42, "Malayalam": 45, "Mongolian": 46, "Myanmar": 47, "Ogham": 49,
    "Oriya": 51, "Osmanya": 52, "Inherited": 55, "Runic": 57, "Shavian": 59, "Sinhala": 60,
    "Syriac": 63, "Tagbanwa": 64, "Tai_Le": 65, "Tamil": 67, "Telugu": 68, "Tagalog": 70,
    "Thaana": 71, "Thai": 72, "Tibetan": 73, "Ugaritic": 74, "Yi": 78,
}


def ensure_data():
    needed = ["LineBreak.txt", "Scripts.txt", "DerivedAge.txt", "Unihan_Variants.txt.bz2"]
    if all(os.path.exists(os.path.join(DATA, n)) for n in needed):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "unicode-data"],
                   check=True, env=env)


def ranges_of(path, opener=open):
    """(first, last, value) for every data line of a semicolon file."""
    with opener(path, "rt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, value = [x.strip() for x in line.split(";")[:2]]
            if ".." in cps:
                a, b = cps.split("..")
            else:
                a = b = cps
            yield int(a, 16), int(b, 16), value


def ages():
    age = {}
    for a, b, v in ranges_of(os.path.join(DATA, "DerivedAge.txt")):
        version = tuple(int(x) for x in v.split("."))
        for cp in range(a, b + 1):
            age[cp] = version
    return age


def merge(entries):
    """Sorted (cp, value) pairs to (first, last, value) runs of adjacent code points."""
    out = []
    for cp, value in sorted(entries):
        if out and out[-1][1] == cp - 1 and out[-1][2] == value:
            out[-1][1] = cp
        else:
            out.append([cp, cp, value])
    return out


def line_break_ranges(age):
    cls = {}
    for a, b, v in ranges_of(os.path.join(DATA, "LineBreak.txt")):
        for cp in range(a, b + 1):
            cls[cp] = v
    entries = []
    for lo, hi in GENERATED:
        for cp in range(lo, hi + 1):
            if age.get(cp, (99,)) > (6, 0) or cp not in cls:
                continue
            c = FOLD.get(cls[cp], cls[cp])
            if c == "XX":
                continue
            if c not in CLASSES or c == "CB":
                sys.exit("make-unicode-tables: unexpected class %s at U+%04X" % (c, cp))
            entries.append((cp, CLASSES.index(c)))
    return merge(entries)


def script_ranges(age):
    entries = []
    for a, b, v in ranges_of(os.path.join(DATA, "Scripts.txt")):
        if v not in SCRIPTS:
            continue
        for cp in range(a, b + 1):
            if age.get(cp, (99,)) <= (4, 0):
                entries.append((cp, SCRIPTS[v]))
    return merge(entries)


def simplified_han(age):
    out = set()
    with bz2.open(os.path.join(DATA, "Unihan_Variants.txt.bz2"), "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or "\tkTraditionalVariant\t" not in line:
                continue
            cp_text, _, values = line.rstrip("\n").split("\t")
            cp = int(cp_text[2:], 16)
            if not (0x3400 <= cp <= 0x9FA5) or age.get(cp, (99,)) > (4, 0):
                continue
            variants = [int(v[2:].split("<")[0], 16) for v in values.split()]
            if any(v != cp for v in variants):
                out.add(cp)
    return sorted(out)


def write(lb, sc, han):
    lines = [
        "// Generated by scripts/make-unicode-tables.py from the Unicode 15.0 data of",
        "// Debian's unicode-data package; do not edit (see the script for the versions kept).",
        '#include "unicodetables.h"',
        "",
        "namespace KPL::unicodetables {",
        "",
        "const CCodePointRange kLineBreakRanges[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X, %d}," % tuple(r) for r in lb]
    lines += ["};", "const uint32_t kLineBreakRangeCount = %d;" % len(lb), "",
              "const CCodePointRange kScriptRanges[] = {"]
    lines += ["    {0x%04X, 0x%04X, %d}," % tuple(r) for r in sc]
    lines += ["};", "const uint32_t kScriptRangeCount = %d;" % len(sc), "",
              "const uint32_t kSimplifiedHan[] = {"]
    for i in range(0, len(han), 10):
        lines.append("    " + " ".join("0x%04X," % c for c in han[i:i + 10]))
    lines += ["};", "const uint32_t kSimplifiedHanCount = %d;" % len(han), "",
              "}  // namespace KPL::unicodetables", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))


def main():
    ensure_data()
    age = ages()
    lb, sc, han = line_break_ranges(age), script_ranges(age), simplified_han(age)
    write(lb, sc, han)
    print("wrote %s: %d line-break ranges, %d script ranges, %d simplified Han" % (OUT, len(lb), len(sc), len(han)))


if __name__ == "__main__":
    main()
