"""A Type 1 font embedded with its builtin encoding (no /Encoding in the
font dictionary), as TeX subsets come: NimbusSans-Regular of
fonts-urw-base35 (scripts/install-deps.sh installs it) with its
StandardEncoding replaced by codes 1 to 9 for the letters of "ACCANTHIS"
and the space, the widths those of the font's AFM.

make OUT.pdf: the page shows "ACCANTHIS CA" (codes 1 2 2 1 3 4 5 6 7 8 2 1) at 24 pt.
make-office OUT.pdf: as an office suite's Draw export writes its Type 1 subsets: the glyphs of a
    pangram text at codes 1 to 28 in the order the text meets them (space among them), FirstChar 0
    with a width of 0 there, a ToUnicode of the codes, and lines of words shown by TJ with small kerns;
    the page holds WORDS words.
"""
import re
import sys

from minipdf import pdf

FONT = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular"
NAMES = ["A", "C", "N", "T", "H", "I", "S", "space"]  # codes 1 to 8


def afm_widths():
    widths = {}
    for line in open(FONT + ".afm", encoding="latin-1"):
        m = re.match(r"C -?\d+ ; WX (\d+) ; N (\S+) ;", line)
        if m:
            widths[m.group(2)] = int(m.group(1))
    return widths


def program(names=NAMES):
    data = open(FONT + ".t1", "rb").read()
    encoding = b"/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n" + b"\n".join(
        b"dup %d /%s put" % (i + 1, n.encode()) for i, n in enumerate(names)) + b"\nreadonly def"
    data = data.replace(b"/Encoding StandardEncoding def", encoding, 1)
    clear = data.index(b"currentfile eexec") + len(b"currentfile eexec")
    while data[clear:clear + 1] in (b"\r", b"\n"):
        clear += 1
    trailer = data.rindex(b"0" * 64, 0, data.rindex(b"cleartomark"))
    while trailer > 0 and data[trailer - 1:trailer] in (b"0", b"\r", b"\n"):
        trailer -= 1
    return data, clear, trailer - clear, len(data) - trailer


def make(path):
    font, l1, l2, l3 = program()
    widths = afm_widths()
    content = b"BT /F1 24 Tf 20 100 Td <010202010304050607080201> Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /NimbusSans-Regular /FirstChar 1 /LastChar 8 /Widths [" +
        b" ".join(b"%d" % widths[n] for n in NAMES) + b"] /FontDescriptor 6 0 R >>",
        b"<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 4 /FontBBox [-210 -299 1032 1075] "
        b"/ItalicAngle 0 /Ascent 729 /Descent -218 /CapHeight 729 /StemV 85 /FontFile 7 0 R >>",
        b"<< /Length %d /Length1 %d /Length2 %d /Length3 %d >>\nstream\n" % (len(font), l1, l2, l3) + font +
        b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


TEXT = "The quick brown fox jumps over the lazy dog while seven wizards quietly hex bad jam"
WORDS = 16 * len(TEXT.split(" "))


def make_office(path):
    names = []
    for ch in TEXT:
        n = "space" if ch == " " else ch
        if n not in names:
            names.append(n)
    code = {n: i + 1 for i, n in enumerate(names)}
    font, l1, l2, l3 = program(names)
    widths = afm_widths()

    def shown(word):
        return b"".join(b"\\%03o" % code["space" if ch == " " else ch] for ch in word)

    lines = []
    for row in range(16):
        parts = []
        for k, word in enumerate(TEXT.split(" ")):
            parts.append(b"(" + shown(word) + b")" + (b"-%d" % (8 + (row + k) % 5)) + b"(" + shown(" ") + b")")
        lines.append(b"[" + b"".join(parts) + b"] TJ T*")
    content = b"BT /F1 11 Tf 30 760 Td 14 TL\n" + b"\n".join(lines) + b"\nET"
    unicode = b"".join(b"<%02X> <%04X>\n" % (code[n], 32 if n == "space" else ord(n)) for n in names)
    tounicode = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) "
                 b"/Ordering (UCS) /Supplement 0 >> def /CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                 b"1 begincodespacerange <00> <FF> endcodespacerange\n%d beginbfchar\n" % len(names) + unicode +
                 b"endbfchar endcmap CMapName currentdict /CMap defineresource pop end end")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /BAAAAA+NimbusSans-Regular /FirstChar 0 /LastChar %d "
        b"/Widths [0 " % len(names) + b" ".join(b"%d" % widths[n] for n in names) +
        b"] /FontDescriptor 6 0 R /ToUnicode 8 0 R >>",
        b"<< /Type /FontDescriptor /FontName /BAAAAA+NimbusSans-Regular /Flags 4 /FontBBox [-210 -299 1032 1075] "
        b"/ItalicAngle 0 /Ascent 1075 /Descent -299 /CapHeight 729 /StemV 85 /FontFile 7 0 R >>",
        b"<< /Length %d /Length1 %d /Length2 %d /Length3 %d >>\nstream\n" % (len(font), l1, l2, l3) + font +
        b"\nendstream",
        b"<< /Length %d >>\nstream\n" % len(tounicode) + tounicode + b"\nendstream",
    ]
    with open(path, "wb") as f:
        f.write(pdf(objects))


if __name__ == "__main__":
    {"make": make, "make-office": make_office}[sys.argv[1]](sys.argv[2])
