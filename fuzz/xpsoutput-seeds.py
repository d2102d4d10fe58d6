#!/usr/bin/env python3
"""Writes the seeds of the xpsoutput target: small files with annotations of
every kind, link actions whose Next chains return to themselves, forms whose
fields are each other's parents, outlines that loop, and names that are not
UTF-8.

    fuzz/xpsoutput-seeds.py fuzz/corpus/xpsoutput
"""
import os
import sys

CONTENT = b"0 0 1 rg 20 20 50 50 re f BT /F1 12 Tf 10 150 Td (Seed) Tj ET"
KINDS = ["Text", "Link", "FreeText", "Line", "Square", "Circle", "Polygon", "PolyLine", "Highlight",
         "Underline", "Squiggly", "StrikeOut", "Stamp", "Caret", "Ink", "Popup", "FileAttachment",
         "RichMedia", "Sound", "Movie", "Widget", "Screen", "PrinterMark", "TrapNet", "Watermark", "3D",
         "Redact"]


def pdf(objects, trailer=b""):
    out = bytearray(b"%PDF-1.7\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out)
    out += b"xref\n0 %d\n" % size
    for i in range(size):
        out += (b"%010d 00000 n \n" % offsets[i]) if i in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (size, trailer, xref)
    return bytes(out)


def stream(entries, data):
    return b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def base(catalog=b"", annots=b"", extra=None, pages=1):
    kids = b" ".join(b"%d 0 R" % (3 + 10 * i) for i in range(pages))
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R " + catalog + b" >>",
        2: b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % pages,
        4: stream(b"", CONTENT),
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        6: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 40 40]", b"1 0 0 RG 1 1 38 38 re S"),
    }
    for i in range(pages):
        objects[3 + 10 * i] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                               b"/Resources << /Font << /F1 5 0 R >> >> " + (annots if i == 0 else b"") + b" >>")
    for n, body in (extra or {}).items():
        objects[n] = body.encode("latin-1") if isinstance(body, str) else body
    return pdf(objects)


def every_kind():
    extra = {}
    refs = []
    for i, kind in enumerate(KINDS):
        n = 100 + i
        refs.append(b"%d 0 R" % n)
        extra[n] = ("<< /Type /Annot /Subtype /%s /Rect [%d 10 %d 30] /NM (a%d) /Contents (k&<\"%d) "
                    "/AP << /N 6 0 R /R 6 0 R /D << /On 6 0 R /Off 6 0 R >> >> /AS /On "
                    "/QuadPoints [0 0 1 0 1 1 0 1 2 2 3 2] /InkList [[0 0 5 5] [1 1 2 2] [3 3 4 4]] "
                    "/L [0 0 10 10] /LL 3 /LLE 2 /LLO 1 /CO [1 1] /RD [1 1 1 1] /MK << /BG [1 0 0] >> "
                    "/Popup 101 0 R /Parent 3 0 R >>" % (kind, 5 * i, 5 * i + 4, i, i))
    return base(annots=b"/Annots [" + b" ".join(refs) + b"]", extra=extra)


def cyclic_actions():
    extra = {
        100: "<< /Type /Annot /Subtype /Link /Rect [10 10 60 60] /A 101 0 R >>",
        101: "<< /S /URI /URI (docs/a b.pdf) /Next 102 0 R >>",
        102: "<< /S /GoTo /D [13 0 R /XYZ 0 0 0] /Next [101 0 R 102 0 R] >>",
        103: "<< /Type /Annot /Subtype /Link /Rect [70 10 90 30] /Dest [13 0 R /Fit] >>",
    }
    return base(annots=b"/Annots [100 0 R 103 0 R]", extra=extra, pages=2)


def cyclic_fields():
    extra = {
        100: "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (value) /Rect [10 10 90 30] "
             "/Parent 102 0 R /AP << /N 6 0 R >> /DA (/Helv 0 Tf 0 g) >>",
        101: "<< /Type /Annot /Subtype /Widget /FT /Btn /T (check) /V /On /AS /On /Rect [10 40 30 60] "
             "/AP << /N << /On 6 0 R /Off 6 0 R >> >> /Parent 102 0 R >>",
        102: "<< /T (group) /Kids [100 0 R 101 0 R 102 0 R] /Parent 100 0 R >>",
    }
    return base(catalog=b"/AcroForm << /Fields [102 0 R 100 0 R] /NeedAppearances true >>",
                annots=b"/Annots [100 0 R 101 0 R]", extra=extra)


def outline_loop():
    extra = {
        100: "<< /Type /Outlines /First 101 0 R /Last 102 0 R /Count 2 >>",
        101: "<< /Title (One & <two>) /Parent 100 0 R /Next 102 0 R /Dest [3 0 R /Fit] /First 102 0 R >>",
        102: "<< /Title (\xfe\xff\x00A) /Parent 101 0 R /Next 101 0 R /Prev 101 0 R /A << /S /URI /URI (x) >> >>",
    }
    return base(catalog=b"/Outlines 100 0 R", extra=extra)


def non_utf8_names():
    extra = {
        100: "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /NM (\xff\xe9\x80) /T (\xc3\x2a\xc0) "
             "/Contents (\x01\x02]]>) >>",
        101: "<< /Type /Annot /Subtype /FileAttachment /Rect [40 10 60 30] "
             "/FS << /Type /Filespec /F (\xe9t\xe9.txt) /EF << /F 102 0 R >> >> >>",
        102: stream(b"/Type /EmbeddedFile", b"data"),
    }
    return base(annots=b"/Annots [100 0 R 101 0 R]", extra=extra)


SEEDS = {
    "seed-annotations-every-kind": every_kind,
    "seed-cyclic-actions": cyclic_actions,
    "seed-cyclic-fields": cyclic_fields,
    "seed-outline-loop": outline_loop,
    "seed-non-utf8-names": non_utf8_names,
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "xpsoutput")
    os.makedirs(folder, exist_ok=True)
    for name, make in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
