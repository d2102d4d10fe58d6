#!/usr/bin/env python3
"""Writes the PPML test packages: zip files holding one PPML entry and the
PDF, PostScript, PCL5, PCL XL and JPEG data its marks name.

    make_ppml.py <output directory>

Pages are Letter (612 x 792 points) unless a package says otherwise. The
PCL5 and PCL XL data come from the generators of those inputs; the PDF and
PostScript data are written here. Needs cjpeg (scripts/install-deps.sh)."""
import os
import subprocess
import sys
import struct
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pclxl"))
sys.path.insert(0, os.path.join(HERE, "..", "pcl5"))
import make_pcl5  # noqa: E402
import make_pxl  # noqa: E402

LETTER = "0 0 612 792"


def pdf(pages):
    """A PDF of Letter pages, each a list of (r, g, b, x, y, w, h) boxes in points."""
    objects = []
    kids = []
    for boxes in pages:
        body = "".join("%g %g %g rg %g %g %g %g re f\n" % b for b in boxes).encode()
        objects.append(b"<< /Length %d >>\nstream\n" % len(body) + body + b"endstream")
        content = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>" % (content + 2))
        kids.append(len(objects) + 2)
    head = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % len(kids)]
    objects = head + objects
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


# Three pages: a red, a green and a blue box, each in its own place.
THREE_PAGES = [[(1, 0, 0, 72, 72, 144, 72)], [(0, 1, 0, 288, 72, 144, 72)], [(0, 0, 1, 72, 288, 144, 72)]]

PS_BOX = b"%!PS-Adobe-3.0\n<< /PageSize [612 792] >> setpagedevice\n0 0 1 setrgbcolor 100 100 200 100 rectfill showpage\n"
# Uses the procedure the required PostScript resource defines.
PS_USES_RESOURCE = b"%!PS-Adobe-3.0\n<< /PageSize [612 792] >> setpagedevice\nppmlbox showpage\n"
PS_RESOURCE = b"/ppmlbox { 1 0 0 setrgbcolor 50 50 100 100 rectfill } def\n"


def jpeg(width, height):
    with tempfile.TemporaryDirectory() as d:
        ppm = os.path.join(d, "picture.ppm")
        pixels = bytearray()
        for y in range(height):
            for x in range(width):
                pixels += bytes([255 if x < width // 2 else 0, 0, 255 if y >= height // 2 else 0])
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels))
        return subprocess.run(["cjpeg", "-quality", "95", ppm], check=True, stdout=subprocess.PIPE).stdout


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def tiff(frames):
    """An uncompressed little-endian RGB TIFF of one 4 x 4 frame per colour."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    previous_link = 4
    for rgb in frames:
        pixels = bytes(rgb) * 16
        data_at = len(out)
        out += pixels
        bits_at = len(out)
        out += struct.pack("<HHH", 8, 8, 8)
        ifd_at = len(out)
        entries = [(256, 3, 1, 4), (257, 3, 1, 4), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
                   (273, 4, 1, data_at), (277, 3, 1, 3), (278, 3, 1, 4), (279, 4, 1, len(pixels))]
        out += struct.pack("<H", len(entries))
        for tag, kind, n, value in entries:
            out += struct.pack("<HHI", tag, kind, n) + (struct.pack("<HH", value, 0) if kind == 3 and n == 1
                                                        else struct.pack("<I", value))
        out += b"\x00\x00\x00\x00"
        struct.pack_into("<I", out, previous_link, ifd_at)
        previous_link = len(out) - 4
    return bytes(out)


def source(fmt, data, dims="612 792", extra=""):
    return '<SOURCE Format="%s" Dimensions="%s"%s>%s</SOURCE>' % (fmt, dims, extra, data)


def ext(src, array_index=None):
    if array_index is None:
        return '<EXTERNAL_DATA Src="%s"/>' % src
    return '<EXTERNAL_DATA_ARRAY Src="%s" Index="%d"/>' % (src, array_index)


def mark(src, position="0 0", view=""):
    return '<MARK Position="%s">%s<OBJECT Position="0 0">%s</OBJECT></MARK>' % (position, view, src)


def page(*marks, design=""):
    return "<PAGE>%s%s</PAGE>" % (design, "".join(marks))


def ppml(*jobs, design='<PAGE_DESIGN TrimBox="%s"/>' % LETTER, head=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<PPML xmlns="urn:pODi:PPML:2.1">%s%s%s</PPML>\n'
            % (design, head, "".join(jobs))).encode()


def job(*documents, head=""):
    return "<JOB>%s%s</JOB>" % (head, "".join(documents))


def document(*pages, attributes="", head=""):
    return "<DOCUMENT%s>%s%s</DOCUMENT>" % (attributes, head, "".join(pages))


def write(out, name, entries):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in entries:
            z.writestr(entry, data)


def reusable(name, src, scope=None, view=""):
    scope_attribute = "" if scope is None else ' Scope="%s"' % scope
    return ('<REUSABLE_OBJECT><OBJECT Position="0 0">%s</OBJECT><OCCURRENCE_LIST>'
            '<OCCURRENCE Name="%s"%s>%s</OCCURRENCE></OCCURRENCE_LIST></REUSABLE_OBJECT>'
            % (src, name, scope_attribute, view))


def box_ps(r, g, b, x, y, w, h):
    return "%g %g %g setrgbcolor %g %g %g %g rectfill\n" % (r, g, b, x, y, w, h)


def body_of(twin):
    """The drawing of a one-page PostScript twin: between its page size and its showpage."""
    text = twin.decode() if isinstance(twin, bytes) else twin
    start = text.index("setpagedevice\n") + len("setpagedevice\n")
    return text[start:text.rindex("showpage")]


def marks_twin(pcl5_twin):
    """What marks.zip draws, page by page, as PostScript."""
    pages = ["".join(box_ps(*b) for b in THREE_PAGES[0] + THREE_PAGES[1] + THREE_PAGES[2]),
             "".join(box_ps(*b) for b in THREE_PAGES[1]),
             box_ps(0, 0, 1, 100, 100, 200, 100),
             body_of(pcl5_twin),
             body_of(make_pxl.rectangles_ps()),
             # The 16 x 8 picture at 72 72 over 144 x 72: red and black above, magenta and blue below.
             box_ps(1, 0, 0, 72, 108, 72, 36) + box_ps(0, 0, 0, 144, 108, 72, 36) +
             box_ps(1, 0, 1, 72, 72, 72, 36) + box_ps(0, 0, 1, 144, 72, 72, 36)]
    out = "%!PS-Adobe-3.0\n"
    for body in pages:
        out += "<< /PageSize [612 792] >> setpagedevice\ngsave\n" + body + "grestore\nshowpage\n"
    return out.encode()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pcl5, pcl5_twin = make_pcl5.rectangles()
    pxl = make_pxl.rectangles()
    picture = jpeg(16, 8)
    data = [("data/boxes.pdf", pdf(THREE_PAGES)), ("data/box.ps", PS_BOX), ("data/box.pcl", pcl5),
            ("data/box.pxl", pxl), ("data/picture.jpg", picture)]

    # One page a kind of mark: PDF (every page, then Index 2), PostScript,
    # PCL5, PCL XL and an inline JPEG at 72 72 covering 144 x 72.
    write(out, "marks.zip", [("job/main.ppml", ppml(job(document(
        page(mark(source("application/pdf", ext("../data/boxes.pdf"))), design=""),
        page(mark(source("application/pdf", ext("../data/boxes.pdf", 2)))),
        page(mark(source("application/postscript", ext("../data/box.ps")))),
        page(mark(source("application/vnd.hp-PCL", ext("../data/box.pcl")))),
        page(mark(source("application/vnd.hp-PCLXL", ext("../data/box.pxl")))),
        page(mark(source("image/jpeg", ext("../data/picture.jpg"), dims="144 72"), position="72 72")))))),
        ] + data)

    with open(os.path.join(out, "marks.ps"), "wb") as f:
        f.write(marks_twin(pcl5_twin))

    # Other kinds of data: a PNG mark, the second frame of a TIFF
    # (EXTERNAL_DATA_ARRAY Index 2), a PostScript mark given inline.
    inline_ps = ("%!PS-Adobe-3.0\n&lt;&lt; /PageSize [612 792] &gt;&gt; setpagedevice\n"
                 "0 1 0 setrgbcolor 10 20 30 40 rectfill showpage\n")
    write(out, "images.zip", [("images.ppml", ppml(job(document(
        page(mark(source("image/png", ext("red.png"), dims="72 72"))),
        page(mark(source("image/tiff", ext("frames.tif", 2), dims="72 72"))),
        page(mark(source("application/postscript", "<INTERNAL_DATA>%s</INTERNAL_DATA>" % inline_ps))))))),
        ("red.png", png(4, 4, (255, 0, 0))), ("frames.tif", tiff([(255, 0, 0), (0, 0, 255)]))])

    # PostScript marks that fail after their page (the first error, then a
    # second), then a PCL5 mark: every page is made.
    failing = [("data/undefined.ps", PS_BOX + b"/foo undefinedop\n"), ("data/moveto.ps", PS_BOX + b"1 moveto\n")]
    write(out, "pserror.zip", [("pserror.ppml", ppml(job(document(
        page(mark(source("application/postscript", ext("data/undefined.ps")))),
        page(mark(source("application/postscript", ext("data/moveto.ps")))),
        page(mark(source("application/vnd.hp-PCL", ext("data/box.pcl")))))))), data[2]] + failing)

    # Index 4 of three pages.
    write(out, "index4.zip", [("job.ppml", ppml(job(document(page(
        mark(source("application/pdf", ext("data/boxes.pdf", 4)))))))), data[0]])

    # Two documents of two pages, then one of one page printed twice; the
    # first page of each set has its own trim box.
    empty = page(design='<PAGE_DESIGN TrimBox="0 0 300 200"/>')
    write(out, "documents.zip", [("documents.ppml", ppml(
        job(document(empty, page()), document(page(), page())),
        job(document(page(mark(source("image/jpeg", ext("picture.jpg"), dims="72 72"))),
                      attributes=' DocumentCopies="2"'),
            document(page(mark(source("image/jpeg", ext("picture.jpg"), dims="72 72"))),
                     attributes=' DocumentCopies="10000"'))))] + [("picture.jpg", picture)])

    # No entry named .ppml, and two of them.
    write(out, "noentry.zip", [("job.xml", ppml(job(document(page()))))])
    write(out, "twoentries.zip", [("job.ppml", ppml(job(document(page())))),
                                  ("job.ppml.bak", ppml(job(document(page()))))])

    # The placement chain: mark view, object position, view and clip, a
    # clipping box (0 0 72 72 of a 144 x 144 source), then the same mark
    # with Dimensions 0 0 (the box is then ignored).
    chain_view = ('<VIEW><TRANSFORM Matrix="1 0 0 1 10 20"/><CLIP_RECT Rectangle="0 0 300 400"/></VIEW>')
    obj_view = '<VIEW><TRANSFORM Matrix="0 1 -1 0 0 0"/><CLIP_RECT Rectangle="10 10 20 30"/></VIEW>'
    chain_mark = ('<MARK Position="72 72">%s<OBJECT Position="36 18">%s%s</OBJECT></MARK>'
                  % (chain_view, obj_view, source("image/jpeg", ext("picture.jpg"), dims="144 144",
                                                  extra=' ClippingBox="0 0 72 72"')))
    plain_mark = ('<MARK Position="72 72"><OBJECT Position="0 0">%s</OBJECT></MARK>'
                  % source("image/jpeg", ext("picture.jpg"), dims="0 0", extra=' ClippingBox="0 0 72 72"'))
    write(out, "chain.zip", [("chain.ppml", ppml(job(document(page(chain_mark), page(plain_mark))))),
                             ("picture.jpg", picture)])

    # Occurrences, each page referencing names: "pagelogo" (no scope) before
    # the first mark of page 1 is drawn there; "markdoc" (Scope Document)
    # before a mark is refused at the mark level and found nowhere else;
    # "pagedoc" (Scope Document) after the last mark of page 2 is found from
    # page 3 at the page level; "joblogo" (Scope Job) on the document, at the
    # document level; "setlogo" (Scope PPML) on the JOB, at the set level;
    # "rootlogo" (empty scope) on the PPML element; "doclogo" (Scope
    # Document) on the document is never accepted; "missing" draws nothing
    # and the mark after it is drawn.
    pic = source("image/jpeg", ext("picture.jpg"), dims="72 36")
    refs = lambda *names: "".join('<MARK Position="100 100"><OCCURRENCE_REF Ref="%s"/></MARK>' % n for n in names)
    write(out, "occurrences.zip", [("occurrences.ppml", ppml(
        job(document("<PAGE>%s%s</PAGE>" % (reusable("pagelogo", pic), refs("pagelogo")),
                     "<PAGE>%s%s%s</PAGE>" % (reusable("markdoc", pic, "Document"), refs("markdoc", "pagelogo"),
                                              reusable("pagedoc", pic, "Document")),
                     "<PAGE>%s</PAGE>" % refs("pagedoc"),
                     "<PAGE>%s</PAGE>" % refs("joblogo"),
                     "<PAGE>%s</PAGE>" % refs("setlogo"),
                     "<PAGE>%s</PAGE>" % refs("rootlogo"),
                     "<PAGE>%s</PAGE>" % refs("doclogo"),
                     "<PAGE>%s</PAGE>" % refs("missing", "rootlogo"),
                     head=reusable("doclogo", pic, "Document") + reusable("joblogo", pic, "job")),
            head=reusable("setlogo", pic, "PPML")),
        head=reusable("rootlogo", pic, ""))), ("picture.jpg", picture)])

    # An occurrence drawn with the views of its definition: the reusable
    # object's VIEW outside, the OCCURRENCE's VIEW inside, the reusable
    # OBJECT's position, view and source; the referencing mark's own VIEW
    # is not used.
    views = ('<REUSABLE_OBJECT><OBJECT Position="6 3"><VIEW><CLIP_RECT Rectangle="0 0 9 9"/></VIEW>%s</OBJECT>'
             '<VIEW><TRANSFORM Matrix="2 0 0 2 0 0"/><CLIP_RECT Rectangle="0 0 100 50"/></VIEW>'
             '<OCCURRENCE_LIST><OCCURRENCE Name="v"><VIEW><TRANSFORM Matrix="1 0 0 1 3 6"/>'
             '<CLIP_RECT Rectangle="0 0 30 60"/></VIEW></OCCURRENCE></OCCURRENCE_LIST></REUSABLE_OBJECT>'
             % source("image/jpeg", ext("picture.jpg"), dims="72 36", extra=' ClippingBox="0 0 36 36"'))
    write(out, "occurrenceviews.zip", [("views.ppml", ppml(job(document(
        '<PAGE>%s<MARK Position="72 72"><VIEW><TRANSFORM Matrix="0 1 1 0 0 0"/></VIEW>'
        '<OCCURRENCE_REF Ref="v"/></MARK></PAGE>' % views)))), ("picture.jpg", picture)])

    # Marks refused, one package each: a segment reference, formats without
    # input, a trim box without width.
    refused = ['<MARK Position="0 0"><SEGMENT_REF Ref="s"/></MARK>',
               mark(source("image/gif", ext("picture.jpg"))),
               mark(source("application/vnd.ibm.modcap", ext("picture.jpg"))),
               mark(source("text/plain", ext("picture.jpg")))]
    for i, m in enumerate(refused):
        write(out, "refused-%d.zip" % i, [("refused.ppml", ppml(job(document(page(m))))), ("picture.jpg", picture)])
    write(out, "refused-%d.zip" % len(refused),
          [("refused.ppml", ppml(job(document(page(design='<PAGE_DESIGN TrimBox="0 0 0 792"/>')))))])

    # References that leave the package, and one the package does not have.
    bad = ["../picture.jpg", "/picture.jpg", "file:///etc/passwd", "http://example.invalid/x.jpg",
           "a/../../picture.jpg", "%2e%2e/picture.jpg", "C:/picture.jpg", "absent.jpg"]
    for i, b in enumerate(bad):
        write(out, "outside-%d.zip" % i, [("outside.ppml", ppml(job(document(page(mark(
            source("image/jpeg", ext(b), dims="72 72"))))))), ("picture.jpg", picture)])

    # A required PostScript resource on the page: prepended to the
    # PostScript mark (which calls its procedure) but not to the PCL5 mark
    # (which would print it as text) nor the PDF mark.
    resources = '<REQUIRED_RESOURCES>%s</REQUIRED_RESOURCES>' % source("application/postscript", ext("resource.ps"))
    res_pages = ["<PAGE>%s%s</PAGE>" % (resources, mark(source(fmt, ext(src))))
                 for fmt, src in (("application/postscript", "data/uses.ps"), ("application/vnd.hp-PCL", "data/box.pcl"),
                                  ("application/pdf", "data/boxes.pdf"))]
    write(out, "resources.zip", [("resources.ppml", ppml(job(document(*res_pages)))),
                                 ("resource.ps", PS_RESOURCE), ("data/uses.ps", PS_USES_RESOURCE)] + data[:3])

    # A resource of a format that is not page description.
    write(out, "badresource.zip", [("badresource.ppml", ppml(job(document(
        "<PAGE>%s</PAGE>" % ('<REQUIRED_RESOURCES>%s</REQUIRED_RESOURCES>'
                             % source("image/jpeg", ext("picture.jpg"))))))), ("picture.jpg", picture)])

    # Hostile models: a document type, deep nesting, a huge copy count.
    write(out, "doctype.zip", [("x.ppml", b'<?xml version="1.0"?><!DOCTYPE PPML [<!ENTITY a "aaaa">]><PPML>&a;</PPML>')])
    write(out, "deep.zip", [("x.ppml", b"<PPML>" + b"<JOB>" * 5000 + b"</JOB>" * 5000 + b"</PPML>")])
    write(out, "copies.zip", [("x.ppml", ppml(job(document(page(), attributes=' DocumentCopies="4000000000"'))))])


if __name__ == "__main__":
    main()
