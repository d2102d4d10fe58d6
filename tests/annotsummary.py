#!/usr/bin/env python3
"""What qpdf reads of a page's annotations, one line per entry of its Annots:

    <object> <Subtype> <x0> <y0> <x1> <y1> <F> <C values, comma-separated or -> <AS or -> <width or -> <N states or ->

The rectangle is normalised; the width is BS/W, else element 2 of Border;
N states are the sorted keys of a state dictionary, "" for a single stream.
Usage: annotsummary.py file.pdf page-object-number
"""
import json
import subprocess
import sys


def main():
    path, page = sys.argv[1], int(sys.argv[2])
    # Exit status 3: read with warnings.
    run = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", path], capture_output=True)
    if run.returncode not in (0, 3):
        sys.exit("qpdf failed: " + run.stderr.decode(errors="replace"))
    out = run.stdout
    objects = json.loads(out)["qpdf"][1]

    def get(ref):
        while isinstance(ref, str) and ref.endswith(" R"):
            entry = objects.get("obj:" + ref)
            if entry is None:
                return None
            ref = entry.get("value", entry.get("stream", {}).get("dict"))
        return ref

    page_dict = get("%d 0 R" % page)
    for ref in get(page_dict.get("/Annots", [])) or []:
        a = get(ref)
        number = ref.split()[0] if isinstance(ref, str) else "-"
        rect = [float(v) for v in get(a["/Rect"])]
        x0, x1 = sorted((rect[0], rect[2]))
        y0, y1 = sorted((rect[1], rect[3]))
        colour = get(a.get("/C"))
        colour = ",".join("%g" % float(v) for v in colour) if colour else "-"
        state = a.get("/AS", "-").lstrip("/")
        width = "-"
        bs = get(a.get("/BS"))
        if bs and "/W" in bs:
            width = "%g" % float(get(bs["/W"]))
        elif "/Border" in a:
            width = "%g" % float(get(a["/Border"])[2])
        states = "-"
        ap = get(a.get("/AP"))
        if ap and "/N" in ap:
            n = get(ap["/N"])
            states = ",".join(sorted(k.lstrip("/") for k in n)) if isinstance(n, dict) and "/Type" not in n and "/BBox" not in n else '""'
        print(number, a["/Subtype"].lstrip("/"), "%g %g %g %g" % (x0, y0, x1, y1), int(a.get("/F", 0)), colour, state,
              width, states)


if __name__ == "__main__":
    main()
