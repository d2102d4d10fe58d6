#!/usr/bin/python3
# Writes the XPS and OpenXPS packages the tests use, each in both flavours:
#   make_xps.py <output folder>            the test packages
#   make_xps.py --seeds <corpus folder>    small packages as fuzz seeds
#   make_xps.py --page-seeds <corpus folder>  page parts as fuzz seeds
# Needs cjpeg and the fonts of fonts-dejavu-core and fonts-wqy-microhei
# (scripts/install-deps.sh installs them). Part names, sizes and tickets are
# what the tests expect; change both together.
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
CMYK_PROFILE = os.path.join(ROOT, "common", "libcmm", "profiles", "builtin-cmyk.icc")
FONT_GUID = "0F3E5CA8-8215-11DC-8314-0800200C9A66"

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
CT_FONT = "application/vnd.ms-opentype"
CT_OBFUSCATED = "application/vnd.ms-package.obfuscated-opentype"
CT_JPEG = "image/jpeg"
CT_PNG = "image/png"
CT_TIFF = "image/tiff"
CT_ICC = "application/vnd.ms-color.iccprofile"
CT_DICT = "application/vnd.ms-package.xps-resourcedictionary+xml"
SUITE_TITLE = "Olvand PDF Output Test Suite"


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def obfuscate(data, guid):
    """The first 32 bytes combined with the key of the GUID (the same
    operation de-obfuscates)."""
    digits = guid.replace("-", "")
    key = bytes(int(digits[i:i + 2], 16) for i in range(0, 32, 2))[::-1]
    head = bytes(data[i] ^ key[i % 16] for i in range(32))
    return head + data[32:]


def pixels(width, height):
    """RGB rows of a picture with a gradient, a frame and a diagonal, so that
    viewboxes and orientation show."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if x < 2 or y < 2 or x >= width - 2 or y >= height - 2:
                row += bytes((0, 0, 0))
            elif abs(x * height - y * width) < width:
                row += bytes((255, 255, 255))
            else:
                row += bytes((x * 255 // width, y * 255 // height, 160))
        rows.append(bytes(row))
    return rows


def jpeg(width, height):
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + b"".join(pixels(width, height)))
        return subprocess.run(["cjpeg", "-quality", "95", ppm], check=True, stdout=subprocess.PIPE).stdout


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in pixels(width, height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tiff(width, height):
    """Baseline little-endian RGB, uncompressed, one strip, 96 dpi."""
    data = b"".join(pixels(width, height))
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, 0), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 0), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(data)), (282, 5, 1, 0),
               (283, 5, 1, 0), (296, 3, 1, 2)]
    ifd_size = 2 + 12 * len(entries) + 4
    extra = 8 + ifd_size
    bits_at, xres_at, yres_at = extra, extra + 6, extra + 14
    data_at = extra + 22
    values = {258: bits_at, 273: data_at, 282: xres_at, 283: yres_at}
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        value = values.get(tag, value)
        ifd += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 and tag != 258
                                                         else struct.pack("<I", value))
    ifd += struct.pack("<I", 0)
    return (b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<HHH", 8, 8, 8) + struct.pack("<II", 96, 1) +
            struct.pack("<II", 96, 1) + data)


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


# Pages of glyph runs and image brushes the renderer draws; {font} is the
# DejaVu Sans part the page uses (plain or obfuscated).
CONTENT_PAGES = [
    # Glyph runs: text alone, Indices advances and offsets, glyph indices alone, transforms, alpha.
    '<Glyphs FontUri="{font}" FontRenderingEmSize="28" OriginX="12" OriginY="40" UnicodeString="Orvo XPS"'
    ' Fill="#000000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="28" OriginX="12" OriginY="82" UnicodeString="AVATAR"'
    ' Indices=";,50;,50,0,10;,70;,60,0,-10;,60" Fill="#C00000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="22" OriginX="12" OriginY="118" Indices="43;72;79;79;82"'
    ' UnicodeString="Hello" Fill="#80004080"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="22" OriginX="0" OriginY="0" UnicodeString="turn"'
    ' RenderTransform="0.8,-0.3,0.3,0.8,96,170"><Glyphs.Fill><SolidColorBrush Color="#006000"/></Glyphs.Fill></Glyphs>',
    # Right-to-left and sideways runs.
    '<Glyphs FontUri="{font}" FontRenderingEmSize="24" OriginX="180" OriginY="34" BidiLevel="1"'
    ' UnicodeString="olleh" Fill="#000000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="20" OriginX="24" OriginY="56" IsSideways="true"'
    ' UnicodeString="side" Fill="#0000A0"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="24" OriginX="180" OriginY="150" BidiLevel="1"'
    ' UnicodeString="tfel" Indices=";,60;;,60,10" Fill="#A00000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="20" OriginX="140" OriginY="60" IsSideways="true"'
    ' UnicodeString="up" Fill="#006000"/>',
    # Style simulations.
    '<Glyphs FontUri="{font}" FontRenderingEmSize="26" OriginX="60" OriginY="90" StyleSimulations="BoldSimulation"'
    ' UnicodeString="Bold" Fill="#000000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="26" OriginX="60" OriginY="130" StyleSimulations="ItalicSimulation"'
    ' UnicodeString="Italic" Fill="#000000"/>'
    '<Glyphs FontUri="{font}" FontRenderingEmSize="26" OriginX="60" OriginY="170" UnicodeString="None"'
    ' Fill="#A00000"/>',
    # The first face of a collection, by default and by the URI's fragment.
    '<Glyphs FontUri="/Resources/Fonts/wqy-microhei.ttc" FontRenderingEmSize="26" OriginX="12" OriginY="50"'
    ' UnicodeString="Face 0 \u5b57\u4f53" Fill="#000000"/>'
    '<Glyphs FontUri="/Resources/Fonts/wqy-microhei.ttc#0" FontRenderingEmSize="26" OriginX="12" OriginY="110"'
    ' UnicodeString="Also 0 \u5b57\u4f53" Fill="#000080"/>',
    # JPEG image brushes: the whole image, and a part of it, into viewports.
    '<Path Data="M 8,8 L 184,8 184,88 8,88 Z"><Path.Fill><ImageBrush ImageSource="/Resources/Images/picture.jpg"'
    ' Viewbox="0,0,64,32" Viewport="8,8,176,80" ViewboxUnits="Absolute" ViewportUnits="Absolute"/></Path.Fill></Path>'
    '<Path Data="M 8,100 L 96,100 96,184 8,184 Z"><Path.Fill><ImageBrush ImageSource="/Resources/Images/picture.jpg"'
    ' Viewbox="16,8,32,16" Viewport="8,100,88,84" ViewboxUnits="Absolute" ViewportUnits="Absolute"/></Path.Fill></Path>'
    '<Path Data="M 104,100 L 184,100 184,184 104,184 Z" Stroke="#000000" StrokeThickness="2"><Path.Fill>'
    '<ImageBrush ImageSource="/Resources/Images/picture.jpg" Viewbox="0,0,64,32" Viewport="0,0,80,40"'
    ' ViewboxUnits="Absolute" ViewportUnits="Absolute" Transform="1,0,0,2,104,100"/></Path.Fill></Path>',
    # PNG and TIFF image brushes.
    '<Path Data="M 8,8 L 184,8 184,88 8,88 Z"><Path.Fill><ImageBrush ImageSource="/Resources/Images/picture.png"'
    ' Viewbox="0,0,64,32" Viewport="8,8,176,80" ViewboxUnits="Absolute" ViewportUnits="Absolute"/></Path.Fill></Path>'
    '<Path Data="M 8,100 L 184,100 184,184 8,184 Z"><Path.Fill><ImageBrush ImageSource="/Resources/Images/picture.tif"'
    ' Viewbox="0,0,64,32" Viewport="8,100,176,84" ViewboxUnits="Absolute" ViewportUnits="Absolute"/></Path.Fill></Path>',
]

# Pages of brushes whose DOM dumps are checked: gradients (drawn, and checked
# against the CPU renderer on the pages of GRADIENT_PAGES), visual brushes
# (which the renderer does not draw), tiles, and what the peers cannot check
# (ContextColor, a second face, both simulations at once, which xpstopng does
# not draw).
BRUSH_PAGES = [
    # Linear and radial gradients with their spreads, interpolations and transforms.
    '<Path Data="M 8,8 L 184,8 184,88 8,88 Z"><Path.Fill><LinearGradientBrush MappingMode="Absolute" StartPoint="8,8"'
    ' EndPoint="96,8" SpreadMethod="Reflect"><LinearGradientBrush.GradientStops>'
    '<GradientStop Color="#FF0000" Offset="0"/><GradientStop Color="#0000FF" Offset="1"/>'
    '</LinearGradientBrush.GradientStops></LinearGradientBrush></Path.Fill></Path>'
    '<Path Data="M 8,96 L 184,96 184,184 8,184 Z"><Path.Fill><RadialGradientBrush MappingMode="Absolute" Center="96,140"'
    ' GradientOrigin="80,130" RadiusX="60" RadiusY="40" ColorInterpolationMode="ScRgbLinearInterpolation">'
    '<RadialGradientBrush.Transform><MatrixTransform Matrix="1,0,0,1,4,0"/></RadialGradientBrush.Transform>'
    '<RadialGradientBrush.GradientStops><GradientStop Color="sc#1,1,1,1" Offset="0"/>'
    '<GradientStop Color="#8000A000" Offset="0.5"/><GradientStop Color="#000000" Offset="1"/>'
    '</RadialGradientBrush.GradientStops></RadialGradientBrush></Path.Fill></Path>',
    # A visual brush of its own visual and of a visual resource, tiled image brushes.
    '<FixedPage.Resources><ResourceDictionary><Canvas x:Key="mark"><Path Data="M 0,0 L 8,0 8,8 Z" Fill="#C00000"/>'
    '</Canvas></ResourceDictionary></FixedPage.Resources>'
    '<Path Data="M 8,8 L 88,8 88,88 8,88 Z"><Path.Fill><VisualBrush Viewbox="0,0,8,8" Viewport="8,8,16,16"'
    ' ViewboxUnits="Absolute" ViewportUnits="Absolute" TileMode="Tile" Visual="{StaticResource mark}"/></Path.Fill></Path>'
    '<Path Data="M 96,8 L 184,8 184,88 96,88 Z"><Path.Fill><VisualBrush Viewbox="0,0,10,10" Viewport="96,8,20,20"'
    ' ViewboxUnits="Absolute" ViewportUnits="Absolute" TileMode="FlipXY"><VisualBrush.Visual>'
    '<Path Data="M 0,0 L 10,5 0,10 Z" Fill="#0000C0"/></VisualBrush.Visual></VisualBrush></Path.Fill></Path>'
    '<Path Data="M 8,96 L 184,96 184,184 8,184 Z"><Path.Fill><ImageBrush ImageSource="/Resources/Images/picture.jpg"'
    ' Viewbox="0,0,64,32" Viewport="8,96,44,22" ViewboxUnits="Absolute" ViewportUnits="Absolute" TileMode="FlipY"/>'
    '</Path.Fill></Path>',
    # ContextColor with the CMYK profile, and a colour-converted bitmap.
    '<Path Data="M 8,8 L 184,8 184,88 8,88 Z" Fill="ContextColor /Resources/cmyk.icc 1,0.8,0.1,0,0"/>'
    '<Path Data="M 8,96 L 96,96 96,184 8,184 Z" Fill="ContextColor /Resources/cmyk.icc 0.5,0,0,0,1"/>'
    '<Path Data="M 104,96 L 184,96 184,184 104,184 Z"><Path.Fill><ImageBrush'
    ' ImageSource="{ColorConvertedBitmap /Resources/Images/picture.jpg /Resources/cmyk.icc}" Viewbox="0,0,64,32"'
    ' Viewport="104,96,80,40" ViewboxUnits="Absolute" ViewportUnits="Absolute"/></Path.Fill></Path>',
    # The second face of a collection (the peers draw the first).
    '<Glyphs FontUri="/Resources/Fonts/wqy-microhei.ttc#1" FontRenderingEmSize="26" OriginX="12" OriginY="110"'
    ' UnicodeString="Face 1 \u5b57\u4f53" Fill="#000080"/>'
    '<Glyphs FontUri="/Resources/Fonts/DejaVuSans.ttf" FontRenderingEmSize="26" OriginX="12" OriginY="170"'
    ' StyleSimulations="BoldItalicSimulation" UnicodeString="Both" Fill="#A00000"/>',
    # A remote dictionary shared by the page and a canvas that overrides one key.
    '<FixedPage.Resources><ResourceDictionary Source="/Resources/shared.dict"/></FixedPage.Resources>'
    '<Path Data="{StaticResource box}" Fill="{StaticResource ink}" RenderTransform="1,0,0,1,16,16"/>'
    '<Canvas RenderTransform="1,0,0,1,100,100"><Canvas.Resources><ResourceDictionary>'
    '<SolidColorBrush x:Key="ink" Color="#008040"/></ResourceDictionary></Canvas.Resources>'
    '<Path Data="{StaticResource box}" Fill="{StaticResource ink}"/></Canvas>',
]

# Pages of gradient fills the renderer draws, checked against the CPU
# renderer (tests/renderer_identity_tests.cpp): every spread, both
# interpolations, brush transforms; then stop alphas, the brush's and the
# path's opacity and an opacity mask. The origin of a radial gradient with
# transparent stops stays at its centre (see that test).
def _stops(stops):
    return "".join('<GradientStop Color="%s" Offset="%s"/>' % s for s in stops)


def _linear(box, start, end, stops, extra=""):
    return ('<Path Data="%s"><Path.Fill><LinearGradientBrush MappingMode="Absolute" StartPoint="%s" EndPoint="%s"%s>'
            '<LinearGradientBrush.GradientStops>%s</LinearGradientBrush.GradientStops></LinearGradientBrush>'
            '</Path.Fill></Path>' % (box, start, end, extra, _stops(stops)))


def _radial(box, centre, origin, rx, ry, stops, extra=""):
    return ('<Path Data="%s"><Path.Fill><RadialGradientBrush MappingMode="Absolute" Center="%s" GradientOrigin="%s"'
            ' RadiusX="%s" RadiusY="%s"%s><RadialGradientBrush.GradientStops>%s</RadialGradientBrush.GradientStops>'
            '</RadialGradientBrush></Path.Fill></Path>' % (box, centre, origin, rx, ry, extra, _stops(stops)))


_RAINBOW = (("#FF0000", "0"), ("#20C020", "0.4"), ("#0000FF", "1"))
_CYCLE = (("#FF0000", "0"), ("#20C020", "0.35"), ("#0000FF", "0.7"), ("#FF0000", "1"))
_FADING = (("#FFFF0000", "0"), ("#40008000", "0.6"), ("#C00000FF", "1"))
GRADIENT_PAGES = [
    _linear("M 8,8 L 184,8 184,52 8,52 Z", "20,8", "60,30", _RAINBOW, ' SpreadMethod="Reflect"')
    + _linear("M 8,60 L 184,60 184,104 8,104 Z", "30,60", "70,60", _CYCLE,
              ' SpreadMethod="Repeat" ColorInterpolationMode="ScRgbLinearInterpolation" Transform="1,0,0.5,1,0,0"')
    + _radial("M 8,112 L 96,112 96,184 8,184 Z", "52,148", "40,140", "40", "30", _RAINBOW)
    + _radial("M 104,112 L 184,112 184,184 104,184 Z", "144,148", "144,148", "30", "24", _RAINBOW,
              ' SpreadMethod="Reflect" ColorInterpolationMode="ScRgbLinearInterpolation"'),
    '<Path Data="M 0,40 L 192,40 192,150 0,150 Z" Fill="#FFE64C"/>'
    + _linear("M 8,8 L 184,8 184,60 8,60 Z", "8,8", "184,8", _FADING, ' Opacity="0.8"')
    + _radial("M 8,68 L 96,68 96,184 8,184 Z", "52,126", "52,126", "40", "50", _FADING)
    .replace("<Path ", '<Path Opacity="0.7" ', 1)
    + _linear("M 104,68 L 184,68 184,184 104,184 Z", "104,68", "184,184", _RAINBOW)
    .replace("<Path.Fill>", '<Path.OpacityMask><LinearGradientBrush MappingMode="Absolute"'
             ' StartPoint="104,0" EndPoint="184,0"><LinearGradientBrush.GradientStops>'
             '<GradientStop Color="#00000000" Offset="0"/><GradientStop Color="#FF000000" Offset="1"/>'
             '</LinearGradientBrush.GradientStops></LinearGradientBrush></Path.OpacityMask><Path.Fill>', 1),
]

SHARED_DICTIONARY = ('<SolidColorBrush x:Key="ink" Color="#4000C0"/>'
                     '<PathGeometry x:Key="box" Figures="M 0,0 L 60,0 60,60 0,60 Z"/>')


def resources(ns, fonts=True):
    """The fonts, images, profile and dictionary the content and brush pages use."""
    entries = []
    if fonts:
        font = read_file(DEJAVU)
        entries = [("Resources/Fonts/DejaVuSans.ttf", font),
                   ("Resources/Fonts/wqy-microhei.ttc", read_file(WQY)),
                   ("Resources/Fonts/%s.odttf" % FONT_GUID, obfuscate(font, FONT_GUID))]
    entries += [("Resources/Images/picture.jpg", jpeg(64, 32)),
               ("Resources/Images/picture.png", png(64, 32)),
               ("Resources/Images/picture.tif", tiff(64, 32)),
               ("Resources/cmyk.icc", read_file(CMYK_PROFILE)),
               ("Resources/shared.dict", '<ResourceDictionary xmlns="%s" xmlns:x="%s/resourcedictionary-key">%s'
                '</ResourceDictionary>' % (ns, ns, SHARED_DICTIONARY))]
    return entries


RESOURCE_TYPES = [("ttf", CT_FONT), ("ttc", CT_FONT), ("odttf", CT_OBFUSCATED), ("jpg", CT_JPEG), ("png", CT_PNG),
                  ("tif", CT_TIFF), ("icc", CT_ICC), ("dict", CT_DICT)]


def content(flavour, pages, font="/Resources/Fonts/DejaVuSans.ttf", pieces=False, with_resources=True, fonts=True):
    """One document of the pages, 192 by 192, with the shared resources (the
    fonts left out when not asked for); with pieces every page part is stored
    in three interleaved pieces."""
    f = FLAVOURS[flavour]
    ns = f["ns"]
    entries = [
        ("[Content_Types].xml", content_types([("rels", CT_RELS), ("fdseq", CT_SEQ), ("fdoc", CT_DOC),
                                               ("fpage", CT_PAGE), ("xml", CT_CORE)] + RESOURCE_TYPES, [])),
        ("_rels/.rels", rels([(f["rel"] + "/fixedrepresentation", "/seq.fdseq", False),
                              (CORE_REL, "core.xml", False)])),
        ("core.xml", core(SUITE_TITLE + " (XPS content)", "content")),
        ("seq.fdseq", sequence(ns, ["/doc.fdoc"])),
        ("doc.fdoc", document(ns, [("p%d.fpage" % i, 192, 192) for i in range(len(pages))])),
    ] + (resources(ns, fonts) if with_resources else [])
    for i, body in enumerate(pages):
        markup = ('<FixedPage xmlns="%s" xmlns:x="%s/resourcedictionary-key" Width="192" Height="192" xml:lang="en">'
                  '%s</FixedPage>' % (ns, ns, body.replace("{font}", font)))
        if not pieces:
            entries.append(("p%d.fpage" % i, markup))
            continue
        cut = [0, len(markup) // 3, 2 * len(markup) // 3, len(markup)]
        entries += [("p%d.fpage/[0].piece" % i, markup[cut[0]:cut[1]]),
                    ("p%d.fpage/[1].piece" % i, markup[cut[1]:cut[2]]),
                    ("p%d.fpage/[2].last.piece" % i, markup[cut[2]:cut[3]])]
    return entries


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


def nested(depth):
    """A page body of depth canvases, one inside the other, around a fill."""
    return ('<Canvas>' * depth + '<Path Data="M 16,16 L 176,16 176,176 16,176 Z" Fill="#3060C0"/>' +
            '</Canvas>' * depth)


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
            # Image brushes, gradients, visual brushes, ContextColor and a
            # remote dictionary (the fonts would make the seed too big).
            write(os.path.join(out, "seed-brushes-" + flavour),
                  content(flavour, CONTENT_PAGES[4:] + BRUSH_PAGES[:3] + BRUSH_PAGES[4:], fonts=False))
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
            # The content and brush pages name the parts of the content package.
            for kind, pages in (("content", CONTENT_PAGES), ("brushes", BRUSH_PAGES)):
                for name, data in content(flavour, pages, with_resources=False):
                    if name.endswith(".fpage"):
                        with open(os.path.join(out, "seed-%s-%s-%s" % (flavour, kind, name[:-6])), "wb") as f:
                            f.write(data.encode("utf-8"))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_xps.py <output folder> | --seeds <corpus folder> | --page-seeds <corpus folder>")
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "broken"), exist_ok=True)
    for flavour in FLAVOURS:
        write(os.path.join(out, "suite." + flavour), two_documents(flavour, SUITE_TITLE + " (XPS input)", "pages"))
        write(os.path.join(out, "other." + flavour), two_documents(flavour, "Quarterly report", "Figures"))
        write(os.path.join(out, "markup." + flavour), markup(flavour))
        write(os.path.join(out, "content." + flavour), content(flavour, CONTENT_PAGES))
        write(os.path.join(out, "content-obfuscated." + flavour),
              content(flavour, CONTENT_PAGES, font="/Resources/Fonts/%s.odttf" % FONT_GUID))
        write(os.path.join(out, "content-pieces." + flavour), content(flavour, CONTENT_PAGES, pieces=True))
        write(os.path.join(out, "brushes." + flavour), content(flavour, BRUSH_PAGES))
        write(os.path.join(out, "gradients." + flavour), content(flavour, GRADIENT_PAGES, with_resources=False))
        # Canvases nested 300 deep (more than the renderer once took) around one fill.
        write(os.path.join(out, "nested." + flavour), markup(flavour, [nested(300)]))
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
