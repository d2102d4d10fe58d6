"""The font descriptors of a PDF file, one a line, sorted by font name
without its subset tag: name, FontBBox, Ascent, Descent, StemV, Flags.

Reads the file as qpdf writes it in QDF form (objects uncompressed), so run
it on `qpdf --qdf --object-streams=disable` output.
"""
import re
import sys


def main(path):
    text = open(path, "rb").read().decode("latin-1")
    rows = []
    for m in re.finditer(r"/Type /FontDescriptor", text):
        start = text.rfind(" obj", 0, m.start())
        end = text.find("endobj", m.start())
        body = text[start:end]

        def value(key):
            found = re.search(r"/" + key + r"\s+(\[[^\]]*\]|/?[^\s/>\[]+)", body)
            return re.sub(r"\s+", " ", found.group(1)).strip() if found else "-"

        name = value("FontName").lstrip("/")
        if re.match(r"[A-Z]{6}\+", name):
            name = name[7:]
        rows.append("%s %s %s %s %s %s" % (name, value("FontBBox"), value("Ascent"), value("Descent"), value("StemV"),
                                           value("Flags")))
    for row in sorted(rows):
        print(row)


if __name__ == "__main__":
    main(sys.argv[1])
