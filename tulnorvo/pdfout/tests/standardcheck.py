#!/usr/bin/env python3
"""Checks a file written under a PDF/A, PDF/UA or PDF/X preset with the open
tools (qpdf --json, pdfinfo, pdftotext) for what they can show: each output
intent's profile against its header, optional content for PDF/A-1b and
PDF/X-1a, annotation flags and kinds, actions on annotations and outline items, transparency
(transparency groups, soft masks, constant alpha below 1, blend modes other
than Normal and Compatible) for PDF/A-1b and PDF/X-1a, dc:title against the Info Title and, for
PDF/A-2u, the extracted text against the source's.

    standardcheck.py PRESET OUTPUT SOURCE

Prints one line per problem; the status is 1 when there is any."""

import collections
import json
import re
import subprocess
import sys
import unicodedata
import xml.etree.ElementTree as ET

MAX_WALK = 100000

# Kinds a PDF/A part keeps (part 1; parts 2 and 3 add the later ones).
PDFA_KINDS = {"Circle", "FreeText", "Highlight", "Ink", "Line", "Link", "Popup", "PrinterMark", "Square",
              "Squiggly", "Stamp", "StrikeOut", "Text", "TrapNet", "Underline", "Widget"}
PDFA_LATER_KINDS = {"Caret", "FileAttachment", "Polygon", "PolyLine", "Watermark"}
# Kinds PDF/X keeps when they lie outside the printed area.
PDFX_KINDS = {"Circle", "FileAttachment", "FreeText", "Highlight", "Ink", "Line", "Link", "Movie", "Popup",
              "Sound", "Square", "Squiggly", "Stamp", "StrikeOut", "Text", "Underline", "Widget", "PrinterMark"}
PDFA_ACTIONS = {"GoTo", "GoToR", "Thread", "URI", "SubmitForm", "ImportForm"}
NAMED_ACTIONS = {"NextPage", "PrevPage", "FirstPage", "LastPage"}


def run(args):
    return subprocess.run(args, capture_output=True, check=False).stdout


def main():
    preset, output, source = sys.argv[1:4]
    pdfx = preset.startswith("PDF/X")
    part = 0 if pdfx else (2 if preset == "PDF/UA" else int(preset[6]))
    no_transparency = preset in ("PDF/A-1b", "PDF/X-1a")
    problems = []
    doc = json.loads(run(["qpdf", "--json", output]))
    objects = doc["qpdf"][1]

    def value(ref):
        entry = objects.get("obj:" + ref) if isinstance(ref, str) and ref.endswith(" R") else None
        if entry is None:
            return ref
        if "stream" in entry:
            return entry["stream"].get("dict", {})
        return entry.get("value")

    def deref(v):
        for _ in range(32):
            if isinstance(v, str) and re.fullmatch(r"\d+ \d+ R", v):
                v = value(v)
            else:
                break
        return v

    # Actions: each of a chain (through Next, each once) must be allowed.
    def action_problems(where, action):
        seen = set()
        pending = [action]
        while pending and len(seen) < MAX_WALK:
            a = pending.pop()
            key = a if isinstance(a, str) else id(a)
            if key in seen:
                problems.append(where + ": an action chain returns to itself")
                return
            seen.add(key)
            d = deref(a)
            if not isinstance(d, dict):
                continue
            s = str(d.get("/S", ""))[1:]
            ok = s in PDFA_ACTIONS or (s == "Named" and str(d.get("/N", ""))[1:] in NAMED_ACTIONS) or \
                (s == "GoToE" and part in (2, 3))
            if not ok:
                problems.append(where + ": action " + s + " outside the allow-list")
            nxt = deref(d.get("/Next"))
            if isinstance(nxt, list):
                pending.extend(nxt)
            elif nxt is not None:
                pending.append(d.get("/Next"))

    # The catalog: no optional content for PDF/A-1b and PDF/X-1a; each output
    # intent's profile of as many components (N) as its header's colour space.
    catalog = deref(objects.get("trailer", {}).get("value", {}).get("/Root", ""))
    catalog = catalog if isinstance(catalog, dict) else {}
    if no_transparency and "/OCProperties" in catalog:
        problems.append("catalog: OCProperties")
    intents = deref(catalog.get("/OutputIntents", []))
    header_components = {b"GRAY": 1, b"RGB ": 3, b"CMYK": 4}
    for intent in intents if isinstance(intents, list) else []:
        d = deref(intent)
        ref = d.get("/DestOutputProfile") if isinstance(d, dict) else None
        if not isinstance(ref, str) or not re.fullmatch(r"\d+ \d+ R", ref):
            problems.append("output intent %s: no profile stream" % intent)
            continue
        n = deref(value(ref).get("/N")) if isinstance(value(ref), dict) else None
        data = run(["qpdf", "--show-object=" + ref.split()[0] + "," + ref.split()[1], "--filtered-stream-data",
                    output])
        space = data[16:20]
        if header_components.get(space) != n:
            problems.append("output intent %s: N %s against the profile's %r" % (intent, n, space.decode("latin-1")))

    # Annotations of every page.
    for number, page in enumerate(doc["pages"], 1):
        annots = deref(deref(page["object"]).get("/Annots", []))
        for a in annots if isinstance(annots, list) else []:
            d = deref(a)
            if not isinstance(d, dict):
                continue
            kind = str(d.get("/Subtype", ""))[1:]
            where = "page %d annotation %s %s" % (number, a, kind)
            flags = deref(d.get("/F", 0))
            flags = flags if isinstance(flags, int) else 0
            if pdfx:
                if kind not in PDFX_KINDS:
                    problems.append(where + ": a kind PDF/X removes")
                for key in ("/A", "/AA"):
                    if key in d:
                        problems.append(where + ": " + key)
            else:
                if not flags & 4 or flags & (1 | 2 | 32):
                    problems.append(where + ": flags %d" % flags)
                if kind not in PDFA_KINDS and not (part >= 2 and kind in PDFA_LATER_KINDS):
                    problems.append(where + ": a kind PDF/A refuses")
                if "/A" in d:
                    action_problems(where, d["/A"])

    # Outline items (each once), and the document's AA anywhere.
    outlines = deref(deref(doc["qpdf"][1].get("trailer", {}).get("value", {}).get("/Root", "")) or {})
    root_outlines = deref(outlines.get("/Outlines")) if isinstance(outlines, dict) else None
    seen = set()
    pending = [deref(root_outlines).get("/First")] if isinstance(root_outlines, dict) else []
    while pending and len(seen) < MAX_WALK:
        ref = pending.pop()
        if not isinstance(ref, str) or ref in seen:
            continue
        seen.add(ref)
        item = deref(ref)
        if not isinstance(item, dict):
            continue
        if pdfx:
            for key in ("/A", "/AA"):
                if key in item:
                    problems.append("outline item %s: %s" % (ref, key))
        elif "/A" in item:
            action_problems("outline item " + ref, item["/A"])
        pending.extend(x for x in (item.get("/First"), item.get("/Next")) if x)

    # Every dictionary, direct ones inside objects too.
    def dictionaries(v, depth=0):
        if depth > 64:
            return
        if isinstance(v, dict):
            yield v
            for x in v.values():
                yield from dictionaries(x, depth + 1)
        elif isinstance(v, list):
            for x in v:
                yield from dictionaries(x, depth + 1)

    for name, entry in objects.items():
        top = entry["stream"].get("dict", {}) if "stream" in entry else entry.get("value")
        for d in dictionaries(top):
            if "/AA" in d:
                problems.append(name + ": AA")
            if not no_transparency:
                continue
            group = deref(d.get("/Group"))
            if isinstance(group, dict) and group.get("/S") == "/Transparency":
                problems.append(name + ": a transparency group")
            if "/SMask" in d and d["/SMask"] != "/None":
                problems.append(name + ": a soft mask")
            for key in ("/CA", "/ca"):
                alpha = deref(d.get(key, 1))
                if isinstance(alpha, (int, float)) and alpha < 1:
                    problems.append(name + ": " + key + " " + str(alpha))
            if "/BM" in d:
                modes = deref(d["/BM"])
                for mode in modes if isinstance(modes, list) else [modes]:
                    if deref(mode) not in ("/Normal", "/Compatible"):
                        problems.append(name + ": blend mode " + str(deref(mode)))

    # dc:title against the Info Title.
    info = run(["pdfinfo", output]).decode("utf-8", "replace")
    title = next((line[6:].strip() for line in info.splitlines() if line.startswith("Title:")), "")
    packet = run(["pdfinfo", "-meta", output]).decode("utf-8", "replace")
    dc_title = ""
    if packet.strip():
        try:
            tree = ET.fromstring(packet.strip())
            ns = {"dc": "http://purl.org/dc/elements/1.1/", "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#"}
            li = tree.find(".//dc:title//rdf:li", ns)
            dc_title = (li.text or "").strip() if li is not None else ""
        except ET.ParseError as e:
            problems.append("XMP packet: " + str(e))
    if not pdfx or preset == "PDF/X-4":
        if dc_title != title:
            problems.append("dc:title %r against the Info Title %r" % (dc_title, title))

    # The extracted text of each page: the same characters as the source's
    # (compatibility forms folded, so a ligature is its letters), whatever
    # order and spacing pdftotext finds in the rewritten content.
    if preset == "PDF/A-2u":
        def characters(path, page):
            text = run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"]).decode("utf-8", "replace")
            return collections.Counter(c for c in unicodedata.normalize("NFKC", text) if not c.isspace())
        for page in range(1, len(doc["pages"]) + 1):
            got, want = characters(output, page), characters(source, page)
            if got != want:
                missing = "".join(sorted((want - got).elements()))[:40]
                extra = "".join(sorted((got - want).elements()))[:40]
                problems.append("page %d: pdftotext differs from the source's: missing %r, extra %r" %
                                (page, missing, extra))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
