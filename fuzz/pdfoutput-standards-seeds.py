#!/usr/bin/env python3
"""Writes the standards' seeds of the pdfoutput target: files whose action
chains loop, whose form fields are their own kids, whose structure elements
are shared or cycle, with deep direct arrays, AF arrays into embedded files,
marked-content XMP, annotations of every kind and colourant and Type 3 glyph
names that are not UTF-8. The first byte of each seed (before the header)
picks the standard the target writes it under.

    fuzz/pdfoutput-standards-seeds.py fuzz/corpus/pdfoutput
"""
import os
import sys


def pdf(objects, selector):
    """The objects (number -> body bytes) as a file with a correct table, after the selector byte."""
    out = bytearray(bytes([selector]) + b"\n%PDF-1.7\n")
    offsets = {}
    for n in sorted(objects):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
    size = max(offsets) + 1
    xref = len(out)
    out += b"xref\n0 %d\n" % size
    for i in range(size):
        out += (b"%010d 00000 n \n" % offsets[i]) if i in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out)


def stream(entries, data):
    return b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def base(catalog=b"", page=b"", content=b"0 0 1 rg 20 20 50 50 re f", extra=None):
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R " + catalog + b" >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R " + page + b" >>",
        4: stream(b"", content),
    }
    objects.update(extra or {})
    return objects


XMP = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
       b"<rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'>"
       b"<xmpMM:History><rdf:Seq><rdf:li>x</rdf:li></rdf:Seq></xmpMM:History></rdf:Description></rdf:RDF></x:xmpmeta>")

SEEDS = {
    "std-action-cycle": base(
        b"/OpenAction 10 0 R /Outlines 20 0 R",
        b"/Annots [30 0 R]",
        extra={10: b"<< /S /GoTo /D [3 0 R /Fit] /Next 11 0 R >>",
               11: b"<< /S /URI /URI (x) /Next [10 0 R 11 0 R] >>",
               20: b"<< /First 21 0 R /Last 21 0 R /Count 1 >>",
               21: b"<< /Title (a) /Parent 20 0 R /A 10 0 R >>",
               30: b"<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /A 11 0 R /F 4 >>"}),
    "std-field-own-kid": base(
        b"/AcroForm << /Fields [10 0 R 12 0 R 99 0 R 5] /NeedAppearances true /XFA [(a) 13 0 R] >>",
        b"/Annots [11 0 R]",
        extra={10: b"<< /T (a) /FT /Btn /Kids [10 0 R 11 0 R] /AA << /K << /S /JavaScript >> >> >>",
               11: b"<< /Type /Annot /Subtype /Widget /Parent 10 0 R /Rect [10 10 50 50] /A << /S /JavaScript >> "
                   b"/AS /On /AP << /N << /On 14 0 R /Off 14 0 R >> /D << /On 14 0 R >> >> >>",
               12: b"<< /T (b) /Kids [12 0 R] >>",
               13: stream(b"", b"<xdp/>"),
               14: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 40 40]", b"0 g 0 0 40 40 re f")}),
    "std-structure-cycle": base(
        b"/StructTreeRoot 10 0 R /MarkInfo << /Marked true >>",
        b"/StructParents 0",
        b"/P << /MCID 0 >> BDC 0 0 1 rg 20 20 50 50 re f EMC",
        extra={10: b"<< /Type /StructTreeRoot /K [11 0 R 11 0 R] >>",
               11: b"<< /Type /StructElem /S /P /P 10 0 R /K [12 0 R 0] /AF [20 0 R] >>",
               12: b"<< /Type /StructElem /S /Span /P 11 0 R /K [11 0 R 12 0 R] /AF 21 0 R >>",
               20: b"<< /Type /Filespec /F (a.txt) /UF (a.txt) /AFRelationship /Data /EF << /F 22 0 R >> >>",
               21: b"[20 0 R 21 0 R]",
               22: stream(b"/Type /EmbeddedFile /F (external.txt)", b"hello")}),
    "std-deep-arrays": base(
        b"/Deep " + b"[" * 2000 + b"]" * 2000,
        b"/PieceInfo << /X " + b"<< /A " * 600 + b"1" + b" >>" * 600 + b" >>"),
    "std-embedded-af": base(
        b"/Names << /EmbeddedFiles << /Names [(a.txt) 10 0 R] >> /JavaScript << /Names [(j) 12 0 R] >> "
        b"/AlternatePresentations << >> >> /AF [10 0 R] /AA << /WC 12 0 R >> /Requirements [] /Perms << >> "
        b"/NeedsRendering true /OCProperties << /OCGs [13 0 R] /D << /Order [13 0 R [13 0 R]] >> "
        b"/Configs [<< /Name (A) >> << /Name (A) >>] >>",
        b"/AF [10 0 R] /AA << /O 12 0 R >> /Annots [14 0 R 15 0 R 16 0 R]",
        b"/OC /L1 BDC /AF <</MCID 0>> BDC 0 0 1 rg 20 20 50 50 re f EMC EMC",
        extra={10: b"<< /Type /Filespec /F (a.txt) /EF << /F 11 0 R >> /AFRelationship /Source >>",
               11: stream(b"/Type /EmbeddedFile /FFilter /FlateDecode", b"data"),
               12: b"<< /S /JavaScript /JS (app.alert(1)) >>",
               13: b"<< /Type /OCG /Name (L1) >>",
               14: b"<< /Type /Annot /Subtype /FileAttachment /Rect [10 10 30 30] /FS 10 0 R /AF [10 0 R] /F 2 >>",
               15: b"<< /Type /Annot /Subtype /Movie /Rect [40 40 80 80] /F 4 >>",
               16: b"<< /Type /Annot /Subtype /PrinterMark /Rect [0 0 5 5] /F 32 >>"}),
    "std-marked-content-xmp": base(
        b"/Metadata 10 0 R",
        b"/Resources << /Properties << /M1 << /Metadata 10 0 R >> >> >>",
        b"/Artifact /M1 BDC 0 0 1 rg 20 20 50 50 re f EMC",
        extra={10: stream(b"/Type /Metadata /Subtype /XML", XMP)}),
    "std-colourant-names": base(
        b"",
        b"/Resources << /ColorSpace << /CS0 [/Separation /Gold\xe9 /DeviceCMYK 10 0 R] "
        b"/CS1 [/DeviceN [/Gold#E9 /Cyan /black] /DeviceCMYK 10 0 R] >> "
        b"/Font << /T3 11 0 R >> >>",
        b"/CS0 cs 1 scn 20 20 50 50 re f /CS1 cs 0.5 0.5 0.5 scn 60 60 20 20 re f "
        b"BT /T3 12 Tf 10 150 Td <41FF> Tj ET",
        extra={10: b"<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0.2 0.8 0] /N 1 >>",
               11: b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.1 0 0 0.1 0 0] "
                   b"/CharProcs << /g\xff 13 0 R /a 13 0 R >> /Encoding << /Differences [65 /a 255 /g\xff] >> "
                   b"/FirstChar 65 /LastChar 255 /Widths 14 0 R >>",
               13: stream(b"", b"10 0 0 0 10 10 d1 0 0 10 10 re f"),
               14: b"[" + b" 10" * 191 + b"]"}),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for i, (name, objects) in enumerate(sorted(SEEDS.items())):
        # 0x20 to 0x23: whitespace-like bytes naming each standard in turn.
        with open(os.path.join(sys.argv[1], "seed-" + name), "wb") as out:
            out.write(pdf(objects, 0x20 + i % 4))


if __name__ == "__main__":
    main()
