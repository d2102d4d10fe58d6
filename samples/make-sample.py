#!/usr/bin/env python3
"""Writes samples/sample.pdf: one Letter page with paths, text in a standard
font, a Flate-compressed image and a transparency group painted with constant
alpha. Its Subject names the test suite, so the tool accepts it.

    python3 samples/make-sample.py [output.pdf]
"""
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else __file__.rsplit('/', 1)[0] + '/sample.pdf'

# 64 x 64 RGB image: a hue sweep over a vertical fade.
w = h = 64
pixels = bytearray()
for y in range(h):
    for x in range(w):
        pixels += bytes((x * 4, y * 4, 255 - x * 2))
image = zlib.compress(bytes(pixels), 9)

content = b"""
0.93 0.95 1 rg 36 36 540 720 re f
0 0 0.6 RG 4 w 1 J 1 j
72 680 m 200 760 300 600 420 700 c 540 620 l S
[12 6] 0 d 2 w 0.8 0 0 RG 72 560 468 60 re S [] 0 d
0.1 0.6 0.2 rg 90 420 m 190 420 l 140 506 l h f
0.9 0.5 0 rg 300 420 m 380 420 l 380 500 l 300 500 l h 340 460 m 360 440 l 320 440 l h f*
0 g BT /F1 24 Tf 72 360 Td (Olvand PDF Output Test Suite) Tj
/F1 14 Tf 0 -24 Td (Orvo sample page: paths, text, an image, transparency.) Tj ET
q 160 0 0 160 72 60 cm /Im1 Do Q
q /GS1 gs /Fm1 Do Q
"""

group = b"""
1 0 0 rg 300 60 140 140 re f
0 0 1 rg 370 130 140 140 re f
"""

objects = []
def obj(body):
    objects.append(body)
    return len(objects)

catalog = obj(None)
pages = obj(None)
page = obj(None)
font = obj(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
img = obj(b"<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB"
          b" /BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % len(image)
          + image + b"\nendstream")
form = obj(b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792]"
           b" /Group << /S /Transparency /CS /DeviceRGB >> /Length %d >>\nstream\n" % len(group)
           + group + b"\nendstream")
gs = obj(b"<< /Type /ExtGState /ca 0.5 /CA 0.5 >>")
contents = obj(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
info = obj(b"<< /Title (Orvo sample) /Subject (Olvand PDF Output Test Suite: Orvo sample page)"
           b" /Producer (samples/make-sample.py) >>")
objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % pages
objects[pages - 1] = b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page
objects[page - 1] = (b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                     b" /Resources << /Font << /F1 %d 0 R >> /XObject << /Im1 %d 0 R /Fm1 %d 0 R >>"
                     b" /ExtGState << /GS1 %d 0 R >> >> >>" % (pages, contents, font, img, form, gs))

data = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(data))
    data += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(data)
data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for off in offsets:
    data += b"%010d 00000 n \n" % off
data += (b"trailer\n<< /Size %d /Root %d 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n"
         % (len(objects) + 1, catalog, info, xref))
with open(out, 'wb') as f:
    f.write(data)
