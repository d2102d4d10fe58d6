#!/usr/bin/python3
# Writes the XPS and OpenXPS packages the tests use, each in both flavours:
#   make_xps.py <output folder>            the test packages
#   make_xps.py --seeds <corpus folder>    small packages as fuzz seeds
# Standard library only. Part names, sizes and tickets are what the tests
# expect; change both together.
import os
import sys
import zipfile

FLAVOURS = {
    "xps": {
        "ns": "http://schemas.microsoft.com/xps/2005/06",
        "rel": "http://schemas.microsoft.com/xps/2005/06",
    },
    "oxps": {
        "ns": "http://schemas.openxps.org/oxps/v1.0",
        "rel": "http://schemas.openxps.org/oxps/v1.0",
    },
}
RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
CORE_REL = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties"
CT_SEQ = "application/vnd.ms-package.xps-fixeddocumentsequence+xml"
CT_DOC = "application/vnd.ms-package.xps-fixeddocument+xml"
CT_PAGE = "application/vnd.ms-package.xps-fixedpage+xml"
CT_RELS = "application/vnd.openxmlformats-package.relationships+xml"
CT_TICKET = "application/vnd.ms-printing.printticket+xml"
CT_CORE = "application/vnd.openxmlformats-package.core-properties+xml"
SUITE_TITLE = "Olvand PDF Output Test Suite"


def content_types(defaults, overrides):
    items = "".join('<Default Extension="%s" ContentType="%s"/>' % d for d in defaults)
    items += "".join('<Override PartName="%s" ContentType="%s"/>' % o for o in overrides)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">%s</Types>' % items)


def rels(entries):
    items = "".join('<Relationship Id="R%d" Type="%s" Target="%s"%s/>' %
                    (i, t, target, ' TargetMode="External"' if external else "")
                    for i, (t, target, external) in enumerate(entries))
    return '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s">%s</Relationships>' % (RELS_NS, items)


def ticket(feature, option):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<psf:PrintTicket xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"'
            ' xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" version="1">'
            '<psf:Feature name="psk:%s"><psf:Option name="psk:%s"/></psf:Feature></psf:PrintTicket>' % (feature, option))


def core(title, subject):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties"'
            ' xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            '<dc:title>%s</dc:title><dc:subject>%s</dc:subject><dc:creator>make_xps</dc:creator>'
            '<dcterms:created xsi:type="dcterms:W3CDTF">2024-05-06T07:08:09Z</dcterms:created>'
            '<dcterms:modified xsi:type="dcterms:W3CDTF">2024-05-07T00:00:00Z</dcterms:modified>'
            '</cp:coreProperties>' % (title, subject))


def sequence(ns, sources):
    refs = "".join('<DocumentReference Source="%s"/>' % s for s in sources)
    return '<FixedDocumentSequence xmlns="%s">%s</FixedDocumentSequence>' % (ns, refs)


def document(ns, pages):
    items = "".join('<PageContent Source="%s" Width="%g" Height="%g"/>' % p for p in pages)
    return '<FixedDocument xmlns="%s">%s</FixedDocument>' % (ns, items)


def page(ns, width, height, extra=""):
    return ('<FixedPage xmlns="%s" Width="%s" Height="%s" xml:lang="en"%s>'
            '<Path Data="M 0,0 L 10,10" Stroke="#000000"/></FixedPage>' % (ns, width, height, extra))


def write(path, entries):
    # A fixed date keeps the files the same from run to run.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, compress_type=zipfile.ZIP_DEFLATED)


def two_documents(flavour, title, subject):
    """Two documents of pages in several sizes and orientations; Default and
    Override content types, relative and absolute targets, a percent-encoded
    part name, an interleaved page part and tickets at all three levels."""
    f = FLAVOURS[flavour]
    ns = f["ns"]
    entries = [
        ("[Content_Types].xml", content_types(
            [("rels", CT_RELS), ("fdoc", CT_DOC), ("fpage", CT_PAGE), ("xml", CT_TICKET)],
            [("/FixedDocSeq.fdseq", CT_SEQ), ("/docProps/core.xml", CT_CORE),
             ("/Documents/2/Pages/Page%201.page", CT_PAGE)])),
        ("_rels/.rels", rels([(f["rel"] + "/fixedrepresentation", "/FixedDocSeq.fdseq", False),
                              (CORE_REL, "docProps/core.xml", False),
                              ("http://example.invalid/other", "http://example.invalid/x", True)])),
        ("docProps/core.xml", core(title, subject)),
        ("FixedDocSeq.fdseq", sequence(ns, ["/Documents/1/FixedDoc.fdoc", "Documents/2/FixedDoc.fdoc"])),
        ("_rels/FixedDocSeq.fdseq.rels", rels([(f["rel"] + "/printticket", "Tickets/Job.xml", False)])),
        ("Tickets/Job.xml", ticket("JobInputBin", "Tractor")),
        ("Documents/1/FixedDoc.fdoc", document(ns, [("Pages/1.fpage", 816, 1056), ("Pages/2.fpage", 1056, 816)])),
        ("Documents/1/_rels/FixedDoc.fdoc.rels", rels([(f["rel"] + "/printticket", "/Tickets/Doc1.xml", False)])),
        ("Tickets/Doc1.xml", ticket("DocumentCollate", "Collated")),
        ("Documents/1/Pages/1.fpage", page(ns, 816, 1056, ' ContentBox="48,48,720,960" BleedBox="-16,-16,848,1088"')),
        ("Documents/1/Pages/_rels/1.fpage.rels", rels([(f["rel"] + "/printticket", "../../../Tickets/Page1.xml", False)])),
        ("Tickets/Page1.xml", ticket("PageOrientation", "Portrait")),
        ("Documents/1/Pages/2.fpage", page(ns, 1056, 816)),
        ("Documents/2/FixedDoc.fdoc", document(ns, [("Pages/Page%201.page", 480, 672), ("Pages/3.fpage", 320, 240),
                                                     ("Pages/4.fpage", 672, 480)])),
        ("Documents/2/Pages/Page%201.page", page(ns, 480, 672)),
        ("Documents/2/Pages/4.fpage", page(ns, 672, 480)),
    ]
    # Page 3 of document 2 is stored in three interleaved pieces.
    markup = page(ns, 320, 240)
    cut = [0, len(markup) // 3, 2 * len(markup) // 3, len(markup)]
    entries += [("Documents/2/Pages/3.fpage/[0].piece", markup[cut[0]:cut[1]]),
                ("Documents/2/Pages/3.fpage/[1].piece", markup[cut[1]:cut[2]]),
                ("Documents/2/Pages/3.fpage/[2].last.piece", markup[cut[2]:cut[3]])]
    return entries


def minimal(flavour, pages=((816, 1056),)):
    f = FLAVOURS[flavour]
    ns = f["ns"]
    entries = [
        ("[Content_Types].xml", content_types([("rels", CT_RELS), ("fdseq", CT_SEQ), ("fdoc", CT_DOC),
                                               ("fpage", CT_PAGE)], [])),
        ("_rels/.rels", rels([(f["rel"] + "/fixedrepresentation", "/seq.fdseq", False)])),
        ("seq.fdseq", sequence(ns, ["/doc.fdoc"])),
        ("doc.fdoc", document(ns, [("p%d.fpage" % i, w, h) for i, (w, h) in enumerate(pages)])),
    ]
    entries += [("p%d.fpage" % i, page(ns, w, h)) for i, (w, h) in enumerate(pages)]
    return entries


# Page bodies the renderer draws: one drawing rule per page.
MARKUP_PAGES = [
    # Solid fills and strokes, both fill rules.
    '<Path Data="M 16,16 L 176,16 176,80 16,80 Z" Fill="#3060C0"/>'
    '<Path Data="M 16,96 L 96,176 176,96 Z" Fill="#E04020" Stroke="#000000" StrokeThickness="4"/>'
    '<Path Data="F1 M 120,20 L 170,20 170,70 120,70 Z M 130,30 L 160,30 160,60 130,60 Z" Fill="#20A040"/>'
    '<Path Data="M 20,20 L 70,20 70,70 20,70 Z M 30,30 L 60,30 60,60 30,60 Z" Fill="#FFD000"/>',
    # Dashes, joins and caps.
    '<Path Data="M 16,24 L 176,24" Stroke="#000000" StrokeThickness="6" StrokeDashArray="2 1" StrokeDashCap="Flat"/>'
    '<Path Data="M 16,48 L 176,48" Stroke="#A00000" StrokeThickness="6" StrokeDashArray="1 2" StrokeDashOffset="0.5"'
    ' StrokeDashCap="Round"/>'
    '<Path Data="M 24,120 L 64,72 104,120" Stroke="#0000A0" StrokeThickness="12" StrokeLineJoin="Miter"/>'
    '<Path Data="M 112,120 L 136,72 160,120" Stroke="#00A000" StrokeThickness="12" StrokeLineJoin="Round"/>'
    '<Path Data="M 24,168 L 80,140 136,168" Stroke="#000000" StrokeThickness="10" StrokeLineJoin="Bevel"'
    ' StrokeStartLineCap="Round" StrokeEndLineCap="Square"/>',
    # Abbreviated geometry with arcs and curves, and transforms.
    '<Path Data="M 20,100 C 40,20 80,20 100,100 S 160,180 180,100" Stroke="#000000" StrokeThickness="3"/>'
    '<Path Data="M 20,180 Q 60,120 100,180 Q 140,120 180,180" Stroke="#C00060" StrokeThickness="3"/>'
    '<Path Data="M 40,60 A 30,20 30 1 1 100,60 Z" Fill="#60A0E0" RenderTransform="1,0,0,1,40,-20"/>'
    '<Path Data="M 0,0 L 40,0 40,20 0,20 Z" Fill="#806000" RenderTransform="0.8,0.6,-0.6,0.8,120,110"/>',
    # Canvas clip, opacity and nested transforms through property elements.
    '<Canvas Clip="M 8,8 L 120,8 120,120 8,120 Z">'
    '<Path Data="M 0,0 L 192,0 192,192 0,192 Z" Fill="#4080C0"/>'
    '<Canvas Opacity="0.5"><Canvas.RenderTransform><MatrixTransform Matrix="1,0,0,1,48,48"/></Canvas.RenderTransform>'
    '<Path Data="M 0,0 L 120,0 120,120 0,120 Z" Fill="#FF0000"/></Canvas></Canvas>'
    '<Path Data="M 130,130 L 180,130 180,180 130,180 Z"><Path.Fill><SolidColorBrush Color="#008000" Opacity="0.5"/>'
    '</Path.Fill><Path.Stroke><SolidColorBrush Color="#000000"/></Path.Stroke></Path>',
    # sRGB and scRGB colours with alpha.
    '<Path Data="M 16,16 L 176,16 176,176 16,176 Z" Fill="#FFFFFF00"/>'
    '<Path Data="M 16,16 L 120,16 120,120 16,120 Z" Fill="#800000FF"/>'
    '<Path Data="M 72,72 L 176,72 176,176 72,176 Z" Fill="sc#0.5,1,0.2,0"/>'
    '<Path Data="M 40,140 L 100,140 100,180 40,180 Z" Fill="sc#0.214,0.214,0.214"/>',
    # Element geometry: figures with each segment kind, a geometry transform, element clips.
    '<Canvas><Canvas.Clip><PathGeometry FillRule="NonZero"><PathFigure StartPoint="4,4" IsClosed="true">'
    '<PolyLineSegment Points="188,4 188,188 4,188"/></PathFigure></PathGeometry></Canvas.Clip>'
    '<Path Fill="#2060A0" Stroke="#000000" StrokeThickness="3"><Path.Data><PathGeometry>'
    '<PathGeometry.Transform><MatrixTransform Matrix="1,0,0,1,8,8"/></PathGeometry.Transform>'
    '<PathFigure StartPoint="10,10" IsClosed="true"><PolyLineSegment Points="90,10 90,40"/>'
    '<PolyBezierSegment Points="70,80 30,0 10,40"/></PathFigure>'
    '<PathFigure StartPoint="110,20"><PolyQuadraticBezierSegment Points="150,100 170,20"/></PathFigure>'
    '</PathGeometry></Path.Data></Path>'
    '<Path Stroke="#A02000" StrokeThickness="4"><Path.Data><PathGeometry><PathFigure StartPoint="30,150">'
    '<ArcSegment Point="110,150" Size="40,30" RotationAngle="0" IsLargeArc="false" SweepDirection="Clockwise"/>'
    '<PolyLineSegment Points="170,170" IsStroked="false"/><PolyLineSegment Points="170,120"/>'
    '</PathFigure></PathGeometry></Path.Data></Path>'
    '<Path Data="M 0,0 L 192,0 192,8 0,8 Z" Fill="#000000"><Path.Clip><PathGeometry Figures="M 0,0 L 96,0 96,192 0,192 Z"/>'
    '</Path.Clip></Path></Canvas>',
    # Resources of the page and of a canvas, the inner key first.
    '<FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key="ink" Color="#C04000"/>'
    '<PathGeometry x:Key="box" Figures="M 0,0 L 60,0 60,60 0,60 Z"/></ResourceDictionary></FixedPage.Resources>'
    '<Path Data="{StaticResource box}" Fill="{StaticResource ink}" RenderTransform="1,0,0,1,16,16"/>'
    '<Canvas RenderTransform="1,0,0,1,100,100"><Canvas.Resources><ResourceDictionary>'
    '<SolidColorBrush x:Key="ink" Color="#0040C0"/></ResourceDictionary></Canvas.Resources>'
    '<Path Data="{StaticResource box}" Fill="{StaticResource ink}" Stroke="#000000" StrokeThickness="2"/></Canvas>',
]


def markup(flavour, pages=None):
    """One document of the pages in MARKUP_PAGES (or those given), 192 by 192."""
    f = FLAVOURS[flavour]
    ns = f["ns"]
    entries = [
        ("[Content_Types].xml", content_types([("rels", CT_RELS), ("fdseq", CT_SEQ), ("fdoc", CT_DOC),
                                               ("fpage", CT_PAGE), ("xml", CT_CORE)], [])),
        ("_rels/.rels", rels([(f["rel"] + "/fixedrepresentation", "/seq.fdseq", False),
                              (CORE_REL, "core.xml", False)])),
        ("core.xml", core(SUITE_TITLE + " (XPS markup)", "markup")),
        ("seq.fdseq", sequence(ns, ["/doc.fdoc"])),
        ("doc.fdoc", document(ns, [("p%d.fpage" % i, 192, 192) for i in range(len(pages or MARKUP_PAGES))])),
    ]
    entries += [("p%d.fpage" % i, '<FixedPage xmlns="%s" xmlns:x="%s/resourcedictionary-key" Width="192" Height="192"'
                 ' xml:lang="en">%s</FixedPage>' % (ns, ns, body)) for i, body in enumerate(pages or MARKUP_PAGES)]
    return entries


def replace(entries, name, data):
    return [(n, data if n == name else d) for n, d in entries if data is not None or n != name]


def broken(flavour):
    """(name, entries or raw bytes): each fails with the error the tests expect."""
    f = FLAVOURS[flavour]
    ns = f["ns"]
    base = minimal(flavour)
    ct = base[0][0]
    cases = [
        ("not-zip", b"PK\x03\x04 this is no archive"),
        ("no-content-types", replace(base, ct, None)),
        ("no-fixed-representation", replace(base, "_rels/.rels", rels([(CORE_REL, "/core.xml", False)]))),
        ("missing-sequence", replace(base, "seq.fdseq", None)),
        ("sequence-without-content-type", replace(base, ct, content_types(
            [("rels", CT_RELS), ("fdoc", CT_DOC), ("fpage", CT_PAGE)], []))),
        ("sequence-of-wrong-content-type", replace(base, ct, content_types(
            [("rels", CT_RELS), ("fdseq", CT_DOC), ("fdoc", CT_DOC), ("fpage", CT_PAGE)], []))),
        ("sequence-not-well-formed", replace(base, "seq.fdseq", sequence(ns, ["/doc.fdoc"])[:-10])),
        ("sequence-without-documents", replace(base, "seq.fdseq", sequence(ns, []))),
        ("document-reference-invalid-uri", replace(base, "seq.fdseq", sequence(ns, ["http://example.invalid/d.fdoc"]))),
        ("missing-document", replace(base, "doc.fdoc", None)),
        ("missing-page", replace(base, "p0.fpage", None)),
        ("page-without-width", replace(base, "p0.fpage",
                                       '<FixedPage xmlns="%s" Height="96"/>' % ns)),
        ("page-with-bad-box", replace(base, "p0.fpage",
                                      '<FixedPage xmlns="%s" Width="96" Height="96" ContentBox="1,2,3"/>' % ns)),
        ("page-pieces-with-gap", replace(base, "p0.fpage", None) + [
            ("p0.fpage/[0].piece", page(ns, 96, 96)[:20]), ("p0.fpage/[2].last.piece", page(ns, 96, 96)[20:])]),
        ("one-of-two-pages-missing", replace(minimal(flavour, ((96, 96), (192, 96))), "p1.fpage", None)),
        ("markup-of-the-other-flavour", replace(base, "seq.fdseq", sequence(
            FLAVOURS["oxps" if flavour == "xps" else "xps"]["ns"], ["/doc.fdoc"]))),
    ]
    return cases


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--seeds":
        out = sys.argv[2]
        os.makedirs(out, exist_ok=True)
        for flavour in FLAVOURS:
            write(os.path.join(out, "seed-minimal-" + flavour), minimal(flavour, ((96, 96), (192, 96))))
            write(os.path.join(out, "seed-features-" + flavour), two_documents(flavour, "Seed", "Seed"))
            write(os.path.join(out, "seed-markup-" + flavour), markup(flavour))
        for name, entries in broken("xps")[1:]:
            write(os.path.join(out, "seed-" + name), entries)
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--page-seeds":
        out = sys.argv[2]
        os.makedirs(out, exist_ok=True)
        for flavour in FLAVOURS:
            for name, data in markup(flavour):
                if name.endswith(".fpage"):
                    open(os.path.join(out, "seed-%s-%s" % (flavour, name[:-6])), "w").write(data)
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_xps.py <output folder> | --seeds <corpus folder> | --page-seeds <corpus folder>")
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "broken"), exist_ok=True)
    for flavour in FLAVOURS:
        write(os.path.join(out, "suite." + flavour), two_documents(flavour, SUITE_TITLE + " (XPS input)", "pages"))
        write(os.path.join(out, "other." + flavour), two_documents(flavour, "Quarterly report", "Figures"))
        write(os.path.join(out, "markup." + flavour), markup(flavour))
        # A page that fails between two that do not.
        write(os.path.join(out, "badpage." + flavour), markup(flavour, [MARKUP_PAGES[0], '<Path Data="M 0,0 L x"/>',
                                                                         MARKUP_PAGES[3]]))
        for name, entries in broken(flavour):
            path = os.path.join(out, "broken", name + "." + flavour)
            if isinstance(entries, bytes):
                open(path, "wb").write(entries)
            else:
                write(path, entries)


if __name__ == "__main__":
    main()
