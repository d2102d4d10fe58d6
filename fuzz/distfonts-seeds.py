#!/usr/bin/env python3
"""Seeds of the distfonts target: font dictionaries for the distiller's font
capture. Each seed is one byte choosing the skeleton (0 Type 1, 1 Type 3,
2 Type 42, 3 CIDFontType 0, 4 CIDFontType 2, 5 Type 0), one byte of piece
size for the psexec driver, then PostScript. The Type 1 seed is a base-35
font program as installed; the TrueType seeds carry DejaVu Sans cut to a few
glyphs with pyftsubset (both installed by scripts/install-deps.sh)."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "distfonts")
BASE35 = "/usr/share/fonts/type1/urw-base35/StandardSymbolsPS.t1"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def dejavu_hex():
    with tempfile.TemporaryDirectory() as tmp:
        cut = os.path.join(tmp, "cut.ttf")
        subprocess.run(["pyftsubset", DEJAVU, "--text=AB", "--glyph-names", "--notdef-outline",
                        "--output-file=" + cut], check=True)
        data = open(cut, "rb").read()
    lines = [data[i:i + 40].hex() for i in range(0, len(data), 40)]
    return "<" + "\n".join(lines) + ">"


def seed(name, skeleton, text, piece=63):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([skeleton, piece]) + text)


def main():
    sfnt = dejavu_hex().encode()
    seed("seed-type1-base35", 0, open(BASE35, "rb").read() +
         b"\n/StandardSymbolsPS findfont dup [2 0 0 2 0 0] makefont\n"
         b"/Fz Skel definefont pop /Fz findfont [0 0 0 0 0 0] makefont\n")
    seed("seed-type3", 1, b"Skel /Encoding [/A /B /uni2603 (str) 5] put /T3 Skel definefont\n"
         b"/T3b Skel dup length dict copy dup /FID undef dup /FontMatrix [1 1 0 1 0 0] put definefont\n")
    seed("seed-type42-dejavu", 2, b"Skel /sfnts [" + sfnt + b"] put\n"
         b"Skel /CharStrings << /.notdef 0 /A 1 /B 2 >> put /DV Skel definefont dup [0.5 0 0 0.5 0 0] makefont\n")
    seed("seed-cid2-dejavu", 4, b"Skel /sfnts [" + sfnt + b"] put Skel /CIDMap <000000010002> put\n"
         b"Skel /CIDCount 3 put /DVC Skel definefont\n"
         b"/DVC0 << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FDepVector [ 5 -1 roll ] "
         b"/CMap << /CMapName /Identity-H /CodeSpaceRange [<0000> <FFFF>] /CIDRange [<0000> <FFFF> 0] >> >> "
         b"definefont\n")
    # CIDFontType 0: two CIDs of one charstring each (0 500 hsbw endchar, in the clear).
    glyphs = "00000900000e000013" + "8bf8880d0e" * 2
    seed("seed-cid0", 3, b"Skel /FDArray [ << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] "
         b"/Private << /lenIV -1 /Subrs [] >> >> ] put Skel /FDBytes 1 put Skel /GDBytes 2 put "
         b"Skel /CIDCount 2 put Skel /GlyphData <" + glyphs.encode() + b"> put\n"
         b"/C0 Skel definefont\n"
         b"/C0T << /FontType 0 /FMapType 9 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FDepVector [ 5 -1 roll ] "
         b"/CMap << /CMapName /Identity-V /WMode 1 /CodeSpaceRange [<0000> <FFFF>] /CIDRange [<0000> <FFFF> 0] >> >> "
         b"definefont\n")
    seed("seed-type0-two", 5,
         b"/Sk2 << /CIDFontType 2 /FontType 11 /CIDSystemInfo << /Registry (Auto) /Ordering (Japan1) "
         b"/Supplement 6 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 3 /GDBytes 1 /CIDMap <000102> "
         b"/sfnts [" + sfnt + b"] /FontBBox [0 0 -1 -1] >> definefont\n"
         b"/Sk3 Sk2 dup length dict copy dup /FID undef dup /FontMatrix [2 0 0 2 0 0] put definefont\n"
         b"Skel /FDepVector [ 4 -2 roll ] put /T0 Skel definefont\n")
    seed("seed-hostile", 0, b"Skel /FontBBox [1 (x)] put Skel /Encoding 3000 array put "
         b"Skel /FontName (a b_c d) cvn put Skel /Embedded true put Skel /SubstFontName /Helvetica put "
         b"Skel /NewSubstFontName /Times-Roman put Skel /WeightVector [1] put Skel /Flags 16#7fffffff put\n"
         b"/Hz Skel definefont pop\n"
         b"/Al Skel dup length dict copy dup /FID undef dup /DistillerAlias /Hz put dup /Page 7 put "
         b"dup /ReverseCMap (rev) put definefont\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
