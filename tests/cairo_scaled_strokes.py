"""Strokes under matrices that do not keep angles, written by cairo's
PostScript surface (Debian python3-cairo, scripts/install-deps.sh installs
it): cairo writes each such stroke under its own "cm" inside "q ... Q".

cairo_scaled_strokes.py OUT.ps: a 400 x 300 page with an ellipse stroked in
page space, a circle stroked under a 1 x 3 scale, a skewed rectangle and a
skewed dashed line, and text outlines stroked under a 2 x 1 scale.
"""
import math
import sys

import cairo


def main():
    surface = cairo.PSSurface(sys.argv[1], 400, 300)
    c = cairo.Context(surface)
    c.set_source_rgb(0, 0, 0.8)
    c.set_line_width(4)
    c.save()
    c.translate(100, 80)
    c.scale(3, 1)
    c.arc(0, 0, 25, 0, 2 * math.pi)
    c.restore()
    c.stroke()
    c.save()
    c.translate(250, 150)
    c.scale(1, 3)
    c.set_line_width(3)
    c.arc(0, 0, 30, 0, 2 * math.pi)
    c.stroke()
    c.restore()
    c.save()
    c.translate(100, 220)
    c.transform(cairo.Matrix(1, 0, 0.8, 1, 0, 0))
    c.set_line_width(5)
    c.set_source_rgb(0.8, 0, 0)
    c.rectangle(0, 0, 80, 40)
    c.stroke()
    c.set_dash([6, 4])
    c.move_to(0, 60)
    c.line_to(120, 60)
    c.stroke()
    c.restore()
    c.select_font_face("Sans")
    c.set_font_size(30)
    c.save()
    c.translate(250, 280)
    c.scale(2, 1)
    c.move_to(0, 0)
    c.text_path("Ab")
    c.set_line_width(1.5)
    c.stroke()
    c.restore()
    surface.show_page()
    surface.finish()


if __name__ == "__main__":
    main()
