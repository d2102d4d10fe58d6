#!/usr/bin/python3
"""Reads a TrueType file with fontTools, checksums checked, and parses every
glyph; prints the glyph count, or the problems found and exits 1. With
--boxes, every simple glyph's box must be that of its on-curve points, as
the converter makes them (source fonts' own boxes are often a unit off)."""
import logging
import sys

from fontTools.ttLib import TTFont


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def main(path, boxes):
    found = Collect()
    logging.getLogger("fontTools").addHandler(found)
    problems = []
    font = TTFont(path, checkChecksums=2)  # a wrong table checksum raises
    for tag in font.keys():
        font[tag]
    glyf, maxp = font["glyf"], font["maxp"]
    order = font.getGlyphOrder()
    if len(order) != maxp.numGlyphs or len(font["hmtx"].metrics) != maxp.numGlyphs:
        problems.append("glyph count %d, maxp %d, hmtx %d" % (len(order), maxp.numGlyphs, len(font["hmtx"].metrics)))
    for name in order:
        glyph = glyf[name]
        coords, ends, flags = glyph.getCoordinates(glyf)  # resolves components
        if glyph.isComposite() or glyph.numberOfContours <= 0:
            continue
        if len(coords) > maxp.maxPoints or glyph.numberOfContours > maxp.maxContours:
            problems.append("%s: %d points, %d contours past maxp" % (name, len(coords), glyph.numberOfContours))
        if not boxes:
            continue
        on = [p for p, flag in zip(coords, flags) if flag & 1]
        xs, ys = [x for x, _ in on], [y for _, y in on]
        box = (min(xs), min(ys), max(xs), max(ys))
        if box != (glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax):
            problems.append("%s: box %s, on-curve points %s" % (name, (glyph.xMin, glyph.yMin, glyph.xMax, glyph.yMax), box))
    problems += found.messages
    if problems:
        print("\n".join(problems[:20]))
        return 1
    print(len(order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[-1], "--boxes" in sys.argv[1:-1]))
