#!/usr/bin/env python3
"""Writes the seeds of the pdfdocmeta target: small tagged files whose
structure trees name themselves, share elements, nest deeply, or hold
malformed MCR and OBJR kids and parent trees; and files with forms whose
field trees loop, repeat names, inherit their attributes, nest deeply or
hold malformed entries; and files whose outlines, destinations, label trees,
embedded files and threads loop, nest deeply or are malformed.

    fuzz/docmeta-seeds.py fuzz/corpus/pdfdocmeta
"""
import os
import sys

INFO = "<< /Title (Olvand PDF Output Test Suite) >>"
CONTENT = (b"/H1 <</MCID 0>> BDC 0 0 1 rg 20 20 50 50 re f EMC "
           b"/P <</MCID 1>> BDC BT /F1 12 Tf 10 150 Td (Tagged) Tj ET EMC "
           b"/Figure /Fig BDC 1 0 0 rg 100 100 30 30 re f EMC")


def pdf(objects):
    """The objects (number -> body bytes) as a file with a correct table."""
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
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 30 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    return bytes(out)


def stream(entries, data):
    return b"<< " + entries + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def base(tree):
    """A one-page tagged file; `tree` gives the structure objects from 10 on."""
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 10 0 R /MarkInfo << /Marked true >> >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 "
           b"/Resources << /Font << /F1 5 0 R >> /Properties << /Fig << /MCID 2 >> >> >> /Annots [20 0 R] >>",
        4: stream(b"", CONTENT),
        5: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        20: b"<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /StructParent 1 /AP << /N 21 0 R >> >>",
        21: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 40 40] /StructParent 1", b"0 0 1 RG 1 1 38 38 re S"),
        30: INFO.encode(),
    }
    objects.update({n: b.encode() if isinstance(b, str) else b for n, b in tree.items()})
    return pdf(objects)


PARENT = "/ParentTree << /Nums [0 [12 0 R 13 0 R 14 0 R] 1 15 0 R] >> /ParentTreeNextKey 2"

SEEDS = {
    "seed-tagged": {
        10: "<< /Type /StructTreeRoot /K [11 0 R] " + PARENT + " /RoleMap << /Heading /H1 >> >>",
        11: "<< /Type /StructElem /S /Document /P 10 0 R /K [12 0 R 13 0 R 14 0 R 15 0 R] >>",
        12: "<< /Type /StructElem /S /H1 /T (Heading) /P 11 0 R /Pg 3 0 R /K 0 >>",
        13: "<< /Type /StructElem /S /P /P 11 0 R /K << /Type /MCR /Pg 3 0 R /MCID 1 >> >>",
        14: "<< /Type /StructElem /S /Figure /Alt (A square) /A << /O /Layout /BBox [0 0 1 1] >> /P 11 0 R "
            "/Pg 3 0 R /K [2] >>",
        15: "<< /Type /StructElem /S /Link /P 11 0 R /K [<< /Type /OBJR /Pg 3 0 R /Obj 20 0 R >>] >>",
    },
    "seed-self-naming-kids": {
        10: "<< /Type /StructTreeRoot /K [11 0 R 11 0 R] " + PARENT + " >>",
        11: "<< /Type /StructElem /S /Sect /P 10 0 R /K [11 0 R 12 0 R 10 0 R] >>",
        12: "<< /Type /StructElem /S /P /P 11 0 R /Pg 3 0 R /K [11 0 R 12 0 R 0 1] >>",
    },
    "seed-shared-elements": {
        10: "<< /Type /StructTreeRoot /K [11 0 R 12 0 R] " + PARENT + " >>",
        11: "<< /Type /StructElem /S /Div /K [13 0 R 13 0 R 14 0 R] /Ref [12 0 R 13 0 R] >>",
        12: "<< /Type /StructElem /S /Div /K [13 0 R 14 0 R] >>",
        13: "<< /Type /StructElem /S /P /Pg 3 0 R /K [14 0 R 14 0 R 0 1] >>",
        14: "<< /Type /StructElem /S /Span /Pg 3 0 R /K 2 >>",
        15: "<< /Type /StructElem /S /Link /K << /Type /OBJR /Obj 20 0 R >> >>",
    },
    "seed-malformed-mcr-objr": {
        10: "<< /Type /StructTreeRoot /K 11 0 R " + PARENT + " >>",
        11: "<< /Type /StructElem /S /Div /Pg 3 0 R /K [<< /Type /MCR /MCID /Zero >> << /Type /MCR /Pg 7 /MCID 40 0 R >> "
            "<< /Type /MCR /Stm 4 0 R /StmOwn 99 0 R /MCID 41 0 R >> << /Type /OBJR >> << /Type /OBJR /Obj << /A 1 >> >> "
            "<< /Type /OBJR /Obj 98 0 R /Pg (x) >> << /Type /Junk >> -4 2147483647 12 0 R] >>",
        12: "<< /Type /StructElem /S /P /K << /Type (MCR) /MCID 1 >> >>",
        40: "1",
        41: "2.5",
    },
    "seed-parent-tree-cycle": {
        10: "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 16 0 R >>",
        11: "<< /Type /StructElem /S /P /Pg 3 0 R /K [0 1 2] >>",
        16: "<< /Kids [16 0 R 17 0 R 18 0 R] >>",
        17: "<< /Limits [/a /b] /Nums [0 [11 0 R 11 0 R] 1 11 0 R] >>",
        18: "<< /Limits [5] /Kids [16 0 R] >>",
    },
    "seed-root-k-integer": {
        10: "<< /Type /StructTreeRoot /K [5 11 0 R] " + PARENT + " >>",
        11: "<< /Type /StructElem /S /P /Pg 3 0 R /K 0 >>",
    },
}


def deep(levels):
    tree = {10: "<< /Type /StructTreeRoot /K 11 0 R " + PARENT + " >>"}
    for i in range(levels):
        n = 11 + i
        kid = "%d 0 R" % (n + 1) if i + 1 < levels else "0"
        tree[n] = "<< /Type /StructElem /S /Div /Pg 3 0 R /K [%s] >>" % kid
    return tree


def form_file(acroform, fields, annots):
    """A one-page file with the AcroForm (object 40), the field objects from 41 on
    and the page's widget annotations."""
    objects = {
        1: b"<< /Type /Catalog /Pages 2 0 R /AcroForm 40 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: ("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [%s] >>"
            % " ".join("%d 0 R" % n for n in annots)).encode(),
        4: stream(b"", b"0 0 1 rg 20 20 50 50 re f"),
        30: INFO.encode(),
        40: acroform.encode(),
    }
    objects.update({n: b.encode() if isinstance(b, str) else b for n, b in fields.items()})
    return pdf(objects)


def widget(n, extra=""):
    return "<< /Type /Annot /Subtype /Widget /Rect [10 %d 110 %d] /P 3 0 R %s >>" % (n, n + 20, extra)


FORM_SEEDS = {
    "seed-form-cycle": ("<< /Fields [41 0 R 41 0 R] /DA (/Helv 0 Tf 0 g) >>", {
        41: "<< /FT /Tx /T (a) /Kids [42 0 R 41 0 R] >>",
        42: "<< /T (b) /Parent 41 0 R /Kids [41 0 R 43 0 R 42 0 R] >>",
        43: widget(43, "/Parent 42 0 R /V (loop)"),
    }, [43]),
    "seed-form-duplicates": ("<< /Fields [41 0 R 42 0 R 44 0 R] >>", {
        41: "<< /FT /Tx /T (same) /Kids [43 0 R] >>",
        42: "<< /FT /Tx /T (same) /Kids [43 0 R] >>",
        43: widget(43, "/Parent 41 0 R"),
        44: widget(44, "/FT /Btn /T (Same) /V /On /AS /On"),
    }, [43, 44]),
    "seed-form-inherited": ("<< /Fields [41 0 R 50 0 R 51 0 R 52 0 R 53 0 R] /DA (/Helv 9 Tf 0 0 1 rg) "
                            "/NeedAppearances true /XFA [(a) 60 0 R (b) 61 0 R (odd)] >>", {
        41: "<< /FT /Tx /Ff 4096 /Q 2 /V (one\rtwo words wide) /DA (/Helv 0 Tf 0.5 g) /Kids [42 0 R] >>",
        42: "<< /T (kid) /Q 5 /Kids [43 0 R 44 0 R] >>",
        43: widget(43, "/Parent 42 0 R /MK << /R 90 /BG [1 1 0] >>"),
        44: widget(44, "/Parent 42 0 R /MK << /R -270 /BC [0 0 1] >>"),
        50: widget(50, "/FT /Btn /Ff 32768 /T (radio) /V /On /MK << /BG [0.9] >>"),
        51: widget(51, "/FT /Btn /Ff 65536 /T (push) /MK << /CA (Go) /RC (Over) /AC (Down) /BG [0 0 0 0.2] >>"),
        52: widget(52, "/FT /Ch /Ff 131072 /T (combo) /V (x) /Opt [(x) [(e) (Shown)]]"),
        53: widget(53, "/FT /Ch /T (list) /V [(e) (z)] /Opt [(a) [(e) (B)] (z)] /I [2 -1 0] /TI 1"),
        60: stream(b"", b"<a/>"),
        61: stream(b"", b"<b/>"),
    }, [43, 44, 50, 51, 52, 53]),
    "seed-form-malformed": ("<< /Fields [41 0 R 42 0 R 45 0 R 12 << /T (direct) >>] /XFA 46 0 R >>", {
        41: "<< /FT (Tx) /T (badkids) /Kids 7 >>",
        42: "<< /FT /Tx /T (x) /Ff 4096.0 /DA (/Helv 10Tf) /V <FEFFD800> /Kids [43 0 R 99 0 R 44 0 R] >>",
        43: widget(43, "/Parent 42 0 R /DA (10 g) /Q 1.5"),
        44: widget(44, "/Parent 42 0 R /FT /Ch /Opt [[(a)] [(a) (b) (c)] 3 [1 2]] /V 5 /I (x)"),
        45: widget(45, "/FT /Sig /T (sig)"),
        46: "[1 2 3]",
    }, [43, 44, 45]),
}


def deep_form(levels):
    fields = {}
    for i in range(levels):
        n = 41 + i
        kid = n + 1
        fields[n] = "<< /T (l%d) /FT /Tx /Kids [%d 0 R] >>" % (i, kid)
    last = 41 + levels
    fields[last] = widget(20, "/Parent %d 0 R /V (deep)" % (last - 1))
    return "<< /Fields [41 0 R] >>", fields, [last]


def nav_file(catalog, objects, pages=3):
    """A file of `pages` pages (objects 100 on) whose catalog carries the
    entries; the other objects from 10 on."""
    kids = " ".join("%d 0 R" % (100 + i) for i in range(pages))
    body = {
        1: ("<< /Type /Catalog /Pages 2 0 R %s >>" % catalog).encode(),
        2: ("<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 200 200] >>" % (kids, pages)).encode(),
        30: INFO.encode(),
    }
    for i in range(pages):
        body[100 + i] = b"<< /Type /Page /Parent 2 0 R >>"
    body.update({n: b.encode() if isinstance(b, str) else b for n, b in objects.items()})
    return pdf(body)


NAV_SEEDS = {
    # Items whose Next and First chains come back to themselves and their ancestors.
    "seed-nav-outline-cycle": ("/Outlines 10 0 R", {
        10: "<< /Type /Outlines /First 11 0 R >>",
        11: "<< /Title (a) /Next 12 0 R /First 13 0 R /Dest [100 0 R /XYZ 0 200 0] >>",
        12: "<< /Title (b) /Next 11 0 R /A 20 0 R >>",
        13: "<< /Title (c) /First 11 0 R /Next 13 0 R /Count -1 >>",
        20: "<< /S /GoTo /D [101 0 R /Fit] /Next 21 0 R >>",
        21: "<< /S /URI /URI (x) /Next 20 0 R >>",
    }),
    # Titles, colours, counts and targets of every wrong kind.
    "seed-nav-outline-malformed": ("/Outlines 10 0 R /Dests << /n [100 0 R /FitR 1 2] >>", {
        10: "<< /Type /Outlines /First 11 0 R >>",
        11: "<< /Title 5 /C [1 /x 0] /F (2) /Count /n /Next 12 0 R /Dest /n >>",
        12: "<< /Title (t) /C 3 /Next 13 0 R /Dest [5 0 R /XYZ] /A << /S /Launch /F << /UF <FEFF00> /F (\377f) >> >> >>",
        13: "<< /Title (u) /Next 14 0 R /Dest [100 0 R] /A << /S 3 >> >>",
        14: "<< /Title <FEFFD800> >>",
    }),
    "seed-nav-dests": ("/Dests 10 0 R /Names << /Dests 11 0 R >>", {
        10: "<< /A [100 0 R /FitH 100] /B << /D [101 0 R /FitBV 20] >> /C 99 0 R /D << /D /A >> /E (x) >>",
        11: "<< /Kids [12 0 R 11 0 R 13 0 R] >>",
        12: "<< /Names [(\376\377\000a) [102 0 R /XYZ 1 2 3] (\357\273\277ok) [100 0 R /Fit] "
            "(\376\377\000) [100 0 R /Fit] 7 [100 0 R /Fit] (tail)] >>",
        13: "<< /Kids [11 0 R] /Names 5 >>",
    }),
    # Label ranges: bad styles and start values, a tree that names itself,
    # a start value that cannot reach the next page.
    "seed-nav-labels": ("/PageLabels 10 0 R", {
        10: "<< /Kids [11 0 R 10 0 R 12 0 R] >>",
        11: "<< /Nums [0 << /S /r /P (i-) >> 1 << /S /X >> -1 << /S /D >> 2 5] >>",
        12: "<< /Nums [1 << /S /D /St 2147483647 >> 3 << /St 0 >> (k) << /S /a >>] >>",
    }),
    "seed-nav-files-threads": ("/Names << /EmbeddedFiles 10 0 R >> /Threads [20 0 R 21 0 R]", {
        10: "<< /Kids [11 0 R 10 0 R] >>",
        11: "<< /Names [(a) 12 0 R (b) << /EF << /DOS 13 0 R >> /Unix (u.txt) >> (c) << /EF 5 >> (d) 7] >>",
        12: "<< /Type /Filespec /UF <FEFF0061> /EF << /F 13 0 R /UF 13 0 R >> /AFRelationship /Data >>",
        13: stream(b"/Type /EmbeddedFile /Params << /Size 4 /CheckSum (0123456789abcdef) >>", b"data"),
        20: "<< /Type /Thread /F 22 0 R >>",
        21: "<< /Type /Thread /F 21 0 R >>",
        22: "<< /Type /Bead /T 20 0 R /N 22 0 R /V 22 0 R /P 100 0 R /R [0 0 10 10] >>",
    }),
}


def deep_outline(levels):
    objects = {10: "<< /Type /Outlines /First 11 0 R >>"}
    for i in range(levels):
        n = 11 + i
        first = " /First %d 0 R" % (n + 1) if i + 1 < levels else ""
        objects[n] = "<< /Title (l%d)%s /Dest [100 0 R /Fit] >>" % (i, first)
    return "/Outlines 10 0 R", objects


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/pdfdocmeta"
    os.makedirs(folder, exist_ok=True)
    seeds = dict(SEEDS)
    seeds["seed-deep-tree"] = deep(1200)
    seeds["seed-fairly-deep-tree"] = deep(300)
    for name, tree in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(base(tree))
    forms = dict(FORM_SEEDS)
    forms["seed-form-deep"] = deep_form(700)
    forms["seed-form-fairly-deep"] = deep_form(200)
    for name, (acroform, fields, annots) in forms.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(form_file(acroform, fields, annots))
    nav = dict(NAV_SEEDS)
    nav["seed-nav-outline-deep"] = deep_outline(2000)
    nav["seed-nav-outline-fairly-deep"] = deep_outline(900)
    for name, (catalog, objects) in nav.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(nav_file(catalog, objects))


if __name__ == "__main__":
    main()
