#!/usr/bin/env python3
"""Writes the seeds of the xpsparts and xpscopy targets (fuzz/corpus/xpsparts,
fuzz/corpus/xpscopy): small parts for the part parsers, and source packages
with relationship cycles, duplicate and case-differing names, missing content
types, interleaved pieces, external targets and malformed XML.

Run from the repository: python3 fuzz/xps-writer-seeds.py
"""
import io
import os
import warnings
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
XPS = "http://schemas.microsoft.com/xps/2005/06"
OXPS = "http://schemas.openxps.org/oxps/v1.0"
TYPES = "http://schemas.openxmlformats.org/package/2006/content-types"
RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
DECL = '<?xml version="1.0" encoding="utf-8"?>\n'


def types(extra=""):
    return (DECL + '<Types xmlns="%s">' % TYPES +
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
            '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
            '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
            '<Default Extension="png" ContentType="image/png"/>' + extra + '</Types>')


def rels(items):
    body = "".join('<Relationship Id="i%d" Target="%s" Type="%s"%s/>' %
                   (i, t, ty, ' TargetMode="External"' if ext else "") for i, (t, ty, ext) in enumerate(items))
    return DECL + '<Relationships xmlns="%s">%s</Relationships>' % (RELS, body)


def sequence(ns, docs):
    return DECL + '<FixedDocumentSequence xmlns="%s">%s</FixedDocumentSequence>' % (
        ns, "".join('<DocumentReference Source="%s"/>' % d for d in docs))


def document(ns, pages, links=()):
    body = ""
    for p in pages:
        lt = "".join('<LinkTarget Name="%s"/>' % n for n in links)
        body += '<PageContent Source="%s"><PageContent.LinkTargets>%s</PageContent.LinkTargets></PageContent>' % (p, lt)
    return DECL + '<FixedDocument xmlns="%s">%s</FixedDocument>' % (ns, body)


def page(ns, text):
    return '<FixedPage xmlns="%s" Width="96" Height="96" xml:lang="und"><!-- %s --></FixedPage>' % (ns, text)


def package(entries):
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted
        with zipfile.ZipFile(buf, "w") as z:
            for name, data, deflate in entries:
                info = zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
                z.writestr(info, data)
    return buf.getvalue()


def basic(ns=XPS, rep=XPS + "/fixedrepresentation"):
    return [
        ("[Content_Types].xml", types(), True),
        ("_rels/.rels", rels([("FixedDocSeq.fdseq", rep, False), ("/Meta/thumb.png", "urn:thumb", False)]), True),
        ("FixedDocSeq.fdseq", sequence(ns, ["Documents/1/FixedDocument.fdoc"]), False),
        ("Documents/1/FixedDocument.fdoc", document(ns, ["Pages/1.fpage", "Pages/2.fpage"], ["a&amp;b"]), False),
        ("Documents/1/Pages/1.fpage", page(ns, "one"), True),
        ("Documents/1/Pages/_rels/1.fpage.rels", rels([("../../../Resources/i.png", "urn:img", False)]), True),
        ("Documents/1/Pages/2.fpage", page(ns, "two"), False),
        ("Documents/1/Pages/_rels/2.fpage.rels", rels([("/Resources/i.png", "urn:img", False),
                                                       ("http://example.com/x", "urn:link", True)]), True),
        ("Resources/i.png", "png bytes", False),
        ("Resources/_rels/i.png.rels", rels([("/Documents/1/Pages/1.fpage", "urn:back", False)]), True),
        ("Meta/thumb.png", "thumb", False),
    ]


def replace(entries, name, data):
    return [(n, data if n == name else d, c) for n, d, c in entries]


def without(entries, name):
    return [e for e in entries if e[0] != name]


def write(target, name, data):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def main():
    b = basic()
    pieces = without(b, "Documents/1/Pages/1.fpage")
    whole = page(XPS, "in pieces " * 20)
    third = len(whole) // 3
    pieces += [("Documents/1/Pages/1.fpage/[0].piece", whole[:third], True),
               ("Meta/between.png", "between", False),
               ("Documents/1/Pages/1.fpage/[1].piece", whole[third:2 * third], False),
               ("Documents/1/Pages/1.fpage/[2].last.piece", whole[2 * third:], True)]
    seeds = {
        "seed-basic.xps": b,
        "seed-oxps.oxps": basic(OXPS, OXPS + "/fixedrepresentation"),
        "seed-pieces.xps": pieces,
        "seed-no-types.xps": without(b, "[Content_Types].xml"),
        "seed-no-sequence.xps": replace(b, "_rels/.rels", rels([("/Meta/thumb.png", "urn:thumb", False)])),
        "seed-duplicates.xps": b + [("Documents/1/Pages/1.fpage", page(XPS, "again"), True),
                                    ("documents/1/PAGES/2.FPAGE", page(XPS, "case"), True)],
        "seed-shared-page.xps": replace(b, "FixedDocSeq.fdseq",
                                        sequence(XPS, ["Documents/1/FixedDocument.fdoc"] * 2)),
        "seed-self-cycle.xps": replace(b, "Documents/1/Pages/_rels/2.fpage.rels",
                                       rels([("2.fpage", "urn:self", False), ("", "urn:empty", False)])),
        "seed-malformed.xps": replace(b, "Documents/1/FixedDocument.fdoc", "<FixedDocument xmlns='%s'><Page" % XPS),
        "seed-missing-part.xps": without(b, "Resources/i.png"),
        "seed-missing-type.xps": replace(b, "Documents/1/Pages/_rels/1.fpage.rels",
                                         rels([("/Resources/font.odttf", "urn:font", False)])),
    }
    for name, entries in seeds.items():
        write("xpscopy", name, package(entries))

    parts = {
        "seed-types.xml": types('<Override PartName="/A.FPAGE" ContentType="x/y"/><Default Extension="png" '
                                'ContentType="second"/>'),
        "seed-rels.xml": rels([("../x/y.png", "urn:a", False), ("http://h/p?q#f", "urn:b", True),
                               ("/abs", "urn:c", False)]),
        "seed-sequence.xml": sequence(XPS, ["Documents/1/FixedDocument.fdoc", "/D/2.fdoc"]),
        "seed-sequence-oxps.xml": sequence(OXPS, ["Documents/1/FixedDocument.fdoc"]),
        "seed-document.xml": document(XPS, ["Pages/1.fpage", "Pages/2.fpage"], ["one", "t&amp;w&lt;o"]),
        "seed-document-oxps.xml": document(OXPS, ["1.fpage"], ["x"]),
        "seed-early-link.xml": DECL + '<FixedDocument xmlns="%s"><LinkTarget Name="x"/></FixedDocument>' % XPS,
        "seed-missing-attribute.xml": DECL + '<Types xmlns="%s"><Default Extension="x"/></Types>' % TYPES,
        "seed-malformed.xml": '<Relationships xmlns="%s"><Relationship Target="a"' % RELS,
        "seed-doctype.xml": '<!DOCTYPE x [<!ENTITY e "e">]><Types xmlns="%s">&e;</Types>' % TYPES,
    }
    for name, text in parts.items():
        write("xpsparts", name, text)


if __name__ == "__main__":
    main()
