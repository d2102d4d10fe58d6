#!/usr/bin/env python3
"""Makes a stamped suite file's XMP packet agree with its document
information: appends an incremental update that replaces the catalog's
Metadata stream by the same packet with the text of its dc:description
item set to the Info Subject (so a reader that takes a current packet over
the Info still finds the suite name there). Every byte of IN is kept.

Usage: restamp-xmp.py IN.pdf OUT.pdf        (needs qpdf on PATH)
"""
import json
import re
import subprocess
import sys
from xml.sax.saxutils import escape


def qpdf_json(path):
    out = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", path], check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)["qpdf"][1]


def text_of(value):
    """The text of a qpdf JSON string ("u:..." Unicode or "b:..." hex)."""
    if value.startswith("u:"):
        return value[2:]
    if value.startswith("b:"):
        raw = bytes.fromhex(value[2:])
        return raw[2:].decode("utf-16-be") if raw.startswith(b"\xfe\xff") else raw.decode("latin-1")
    raise SystemExit("restamp-xmp: unexpected string %r" % value)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    data = open(src, "rb").read()
    objects = qpdf_json(src)
    trailer = objects["trailer"]["value"]
    root = trailer["/Root"]
    catalog = objects["obj:" + root]["value"]
    metadata = catalog.get("/Metadata")
    if not metadata:
        raise SystemExit("restamp-xmp: the catalog has no Metadata stream")
    subject = text_of(objects["obj:" + trailer["/Info"]]["value"]["/Subject"])
    number = int(metadata.split()[0])
    packet = subprocess.run(["qpdf", "--show-object=%d" % number, "--filtered-stream-data", src], check=True,
                            stdout=subprocess.PIPE).stdout.decode("utf-8")
    pattern = re.compile(r"(<dc:description>\s*<rdf:Alt>\s*<rdf:li[^>]*>)(.*?)(</rdf:li>)", re.S)
    if not pattern.search(packet):
        raise SystemExit("restamp-xmp: the packet has no dc:description item")
    packet = pattern.sub(lambda m: m.group(1) + escape(subject) + m.group(3), packet, count=1).encode("utf-8")

    last_xref = int(re.findall(rb"startxref\s+(\d+)", data)[-1])
    body = b"" if data.endswith(b"\n") else b"\n"
    offset = len(data) + len(body)
    body += (b"%d 0 obj\n<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n" % (number, len(packet)) +
             packet + b"\nendstream\nendobj\n")
    xref = len(data) + len(body)
    ids = "".join("<%s>" % i[2:] for i in trailer["/ID"]) if "/ID" in trailer else ""
    body += b"xref\n%d 1\n%010d 00000 n \ntrailer\n" % (number, offset)
    body += ("<< /Size %d /Root %s /Info %s%s /Prev %d >>\n" %
             (trailer["/Size"], root, trailer["/Info"], " /ID [%s]" % ids if ids else "", last_xref)).encode()
    body += b"startxref\n%d\n%%%%EOF\n" % xref
    open(dst, "wb").write(data + body)


if __name__ == "__main__":
    main()
