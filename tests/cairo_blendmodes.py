"""A page of blend modes as cairo's PDF surface writes it (python3-cairo,
which scripts/install-deps.sh installs): on a pale background, twelve
cells, each an orange square under a translucent blue disc painted with one
of cairo's blend operators, and a red-to-green linear gradient strip
multiplied over the cells' row ends.

OUT.pdf: a 480 x 360 point page.
"""
import sys

import cairo

OPERATORS = [
    cairo.OPERATOR_OVER, cairo.OPERATOR_MULTIPLY, cairo.OPERATOR_SCREEN, cairo.OPERATOR_OVERLAY,
    cairo.OPERATOR_DARKEN, cairo.OPERATOR_LIGHTEN, cairo.OPERATOR_COLOR_DODGE, cairo.OPERATOR_COLOR_BURN,
    cairo.OPERATOR_HARD_LIGHT, cairo.OPERATOR_DIFFERENCE, cairo.OPERATOR_EXCLUSION, cairo.OPERATOR_HSL_HUE,
]


def main(out):
    surface = cairo.PDFSurface(out, 480, 360)
    cr = cairo.Context(surface)
    cr.set_source_rgb(0.95, 0.93, 0.85)
    cr.paint()
    for i, op in enumerate(OPERATORS):
        x, y = 20 + (i % 4) * 115, 20 + (i // 4) * 110
        cr.set_operator(cairo.OPERATOR_OVER)
        cr.set_source_rgb(0.9, 0.5, 0.1)
        cr.rectangle(x, y, 60, 60)
        cr.fill()
        cr.set_operator(op)
        cr.set_source_rgba(0.2, 0.6, 0.9, 0.8)
        cr.arc(x + 60, y + 60, 32, 0, 6.2832)
        cr.fill()
    cr.set_operator(cairo.OPERATOR_MULTIPLY)
    gradient = cairo.LinearGradient(0, 0, 480, 0)
    gradient.add_color_stop_rgb(0, 0.9, 0.2, 0.2)
    gradient.add_color_stop_rgb(1, 0.2, 0.8, 0.3)
    cr.set_source(gradient)
    cr.rectangle(0, 330, 480, 24)
    cr.fill()
    surface.finish()


if __name__ == "__main__":
    main(sys.argv[1])
