#!/usr/bin/env python3
"""Seeds of the distfontprograms target: a header (writer and flags, node
count, one 16-bit glyph index a node) and font data: the CFF table of a
base-35 OpenType font, and the DejaVu Sans subset the distfonts seeds carry
(its hex string decoded), whole and cut short; WenQuanYi Micro Hei cut to
a few characters by fontTools, composite glyphs among them (a composite
shown with one of its components, the other left out); the TrueType
signature of the DejaVu subset and of the head of a TrueType collection;
glyphs flattened from the OpenType file whole and cut short and from its CFF
table."""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "distfontprograms")
OTF = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"


def cff_table(path):
    data = open(path, "rb").read()
    count = struct.unpack(">H", data[4:6])[0]
    for i in range(count):
        tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        if tag == b"CFF ":
            return data[offset:offset + length]
    raise SystemExit("no CFF table in " + path)


def dejavu():
    text = open(os.path.join(HERE, "corpus", "distfonts", "seed-type42-dejavu"), "rb").read()
    match = re.search(rb"<([0-9a-f\s]+)>", text)
    return bytes.fromhex(match.group(1).decode().replace("\n", "").replace(" ", ""))


def wqy_composites():
    """WenQuanYi Micro Hei's face 0 cut to a few characters: the program, a composite glyph and its components."""
    import io
    from fontTools import subset
    from fontTools.ttLib import TTFont
    font = TTFont("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", fontNumber=0)
    options = subset.Options()
    options.glyph_names = True
    options.notdef_outline = True
    options.layout_features = []
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "FFTM", "EBDT", "EBLC", "EBSC", "vhea", "vmtx"]
    cutter = subset.Subsetter(options)
    cutter.populate(text="\u8a9e\u5b57\u4f53")
    cutter.subset(font)
    out = io.BytesIO()
    font.save(out)
    cut = TTFont(io.BytesIO(out.getvalue()))
    order = cut.getGlyphOrder()
    glyf = cut["glyf"]
    composite = next(n for n in order if glyf[n].isComposite() and len(glyf[n].components) >= 2)
    components = [order.index(c.glyphName) for c in glyf[composite].components]
    return out.getvalue(), order.index(composite), components


def seed(name, flags, glyphs, font):
    os.makedirs(OUT, exist_ok=True)
    head = bytes([flags, len(glyphs)]) + b"".join(struct.pack(">H", g) for g in glyphs)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(head + font)


def main():
    cff = cff_table(OTF)
    seed("seed-cff-subset", 3, [34, 35, 36], cff)
    seed("seed-cff-cut", 3, [34], cff[:300])
    ttf = dejavu()
    seed("seed-tt-subset", 2, [1, 2], ttf)
    seed("seed-tt-symbolic", 6, [1, 2, 0], ttf)
    seed("seed-tt-whole", 0, [1], ttf)
    seed("seed-tt-cut", 2, [1, 2], ttf[:1000])
    seed("seed-cidtt-subset", 10, [0, 1, 2], ttf)
    seed("seed-cidtt-whole", 8, [1], ttf)
    seed("seed-cidcff", 17, [0, 1, 2, 3, 10, 8719], b"")
    seed("seed-cidcff-no-zero", 19, [5, 6, 300, 301, 302], b"")
    otf = open(OTF, "rb").read()
    seed("seed-otf-glyphs", 64 + 3, [34, 36, 90], otf)
    seed("seed-otf-cut", 64 + 3, [36], otf[:2000])
    seed("seed-cff-glyphs", 64 + 3, [1, 36, 65535], cff)
    seed("seed-signature", 32, [0], ttf)
    seed("seed-signature-cut", 32, [0], ttf[:200])
    ttc = open("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "rb").read(4096)
    seed("seed-signature-collection", 32, [struct.unpack(">I", ttc[12:16])[0]], ttc)
    wqy, composite, components = wqy_composites()
    seed("seed-cidtt-wqy-composites", 10, [composite, components[0]], wqy)
    seed("seed-tt-wqy-composites", 2, [composite, components[0]], wqy)


if __name__ == "__main__":
    main()
