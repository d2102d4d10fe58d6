#!/usr/bin/env python3
# Reads `qpdf --json --json-stream-data=inline --decode-level=none` of a file on standard input
# and prints what its document structure holds, one line an item, pages by their number: the
# outline tree, each page's annotations, the threads and their beads, the page labels, the
# separation information, the catalog's metadata stream, the opening action and attachments.
import base64
import json
import sys

doc = json.load(sys.stdin)
objects = doc["qpdf"][1]
pages = [p["object"] for p in doc["pages"]]


def value(ref):
    entry = objects.get("obj:" + ref, {})
    return entry["value"] if "value" in entry else entry.get("stream", {}).get("dict")


def fmt(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "null"
    if isinstance(v, (int, float)):
        return ("%g" % v) if isinstance(v, float) else str(v)
    if isinstance(v, list):
        return "[" + " ".join(fmt(x) for x in v) + "]"
    if isinstance(v, dict):
        return "<<" + " ".join(k + " " + fmt(v[k]) for k in sorted(v)) + ">>"
    if v.endswith(" 0 R") and v in pages:
        return "page%d" % (pages.index(v) + 1)
    if v.startswith("u:"):
        return "(" + v[2:] + ")"
    return v


out = []


def outline(items, depth):
    for item in items:
        count = value(item["object"]).get("/Count")
        out.append("outline %d %s dest=%s count=%s" % (depth, item["title"], fmt(item["dest"]), fmt(count)))
        outline(item["kids"], depth + 1)


outline(doc["outlines"], 0)
for number, ref in enumerate(pages, 1):
    page = value(ref)
    for annot in page.get("/Annots", []):
        a = value(annot)
        keys = ["/Subtype", "/Rect", "/C", "/T", "/M", "/Dest", "/A"]
        out.append("annot %d %s" % (number, " ".join(k[1:] + "=" + fmt(a[k]) for k in keys if k in a)))
    if "/SeparationInfo" in page:
        info = value(page["/SeparationInfo"])
        out.append("separation %d %s pages=%s" % (number, fmt(info["/DeviceColorant"]), fmt(value(info["/Pages"]))))
for label in doc["pagelabels"]:
    out.append("label %d %s" % (label["index"], fmt(label["label"])))
catalog = value(objects["trailer"]["value"]["/Root"])
for thread in value(catalog["/Threads"]) if "/Threads" in catalog else []:
    t = value(thread)
    first = t["/F"]
    beads, bead, linked = [], first, True
    while len(beads) < 1000:
        b = value(bead)
        beads.append(fmt(b["/P"]) + fmt(b["/R"]))
        linked = linked and b["/T"] == thread and value(b["/N"])["/V"] == bead
        bead = b["/N"]
        if bead == first:
            break
    out.append("thread %s beads=%s linked=%s" % (fmt(value(t["/I"])), ",".join(beads), fmt(linked)))
if "/Metadata" in catalog:
    stream = objects["obj:" + catalog["/Metadata"]]["stream"]
    data = base64.b64decode(stream["data"]).decode("latin-1")
    out.append("metadata %s %s" % (fmt(stream["dict"]), data))
if "/OpenAction" in catalog:
    out.append("openaction " + fmt(catalog["/OpenAction"]))
for name in sorted(doc.get("attachments", {})):
    out.append("attachment " + name)
print("\n".join(out))
