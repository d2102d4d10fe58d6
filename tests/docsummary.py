#!/usr/bin/env python3
"""What qpdf reads of a document's pages and catalog, one fact a line:

    page <n>: <Subtype> <x0> <y0> <x1> <y1>; ...   (annotations in Annots order, rectangles normalised, to the point: the writer rounds its numbers)
    labels <index> <style or -> <prefix or -> <start>   (each page-label range; none for plain numbering)
    outline <count of items>
    names <sorted keys of the catalog's Names>
    ocgs <count of optional-content groups>
    metadata <yes or no>

Usage: docsummary.py file.pdf
"""
import json
import subprocess
import sys


def main():
    path = sys.argv[1]
    run = subprocess.run(["qpdf", "--json=2", path], capture_output=True)
    if run.returncode not in (0, 3):
        sys.exit("qpdf failed: " + run.stderr.decode(errors="replace"))
    doc = json.loads(run.stdout)
    objects = doc["qpdf"][1]

    def get(ref):
        seen = 0
        while isinstance(ref, str) and ref.endswith(" R") and seen < 100:
            entry = objects.get("obj:" + ref)
            if entry is None:
                return None
            ref = entry.get("value", entry.get("stream", {}).get("dict"))
            seen += 1
        return ref

    def num(v):
        v = get(v)
        return float(v) if isinstance(v, (int, float)) else 0.0

    lines = []
    for n, page in enumerate(doc["pages"], 1):
        entries = []
        for ref in get((get(page["object"]) or {}).get("/Annots")) or []:
            a = get(ref) or {}
            r = [num(x) for x in (get(a.get("/Rect")) or [])][:4]
            while len(r) < 4:
                r.append(0.0)
            box = [min(r[0], r[2]), min(r[1], r[3]), max(r[0], r[2]), max(r[1], r[3])]
            entries.append("%s %s" % (a.get("/Subtype"), " ".join("%.0f" % v for v in box)))
        lines.append("page %d: %s" % (n, "; ".join(entries)))
    catalog = {}
    for key, entry in objects.items():
        value = entry.get("value")
        if isinstance(value, dict) and value.get("/Type") == "/Catalog":
            catalog = value
    labels = []
    for label in doc.get("pagelabels", []):
        l = label.get("label", {})
        labels.append("labels %d %s %s %s" % (label.get("index", 0), l.get("/S", "-"), l.get("/P", "-"), l.get("/St", 1)))
    # One decimal range from 1 without a prefix is plain page numbering.
    if labels != ["labels 0 /D - 1"]:
        lines += labels

    def count(items):
        return sum(1 + count(i.get("kids", [])) for i in items)

    lines.append("outline %d" % count(doc.get("outlines", [])))
    lines.append("names %s" % " ".join(sorted((get(catalog.get("/Names")) or {}).keys())))
    oc = get(catalog.get("/OCProperties")) or {}
    lines.append("ocgs %d" % len(get(oc.get("/OCGs")) or []))
    lines.append("metadata %s" % ("yes" if catalog.get("/Metadata") else "no"))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
