"""The PostScript names of the fonts an XPS package holds, one a line,
sorted, as fontTools (python3-fonttools, run by /usr/bin/python3) reads
them: an obfuscated part (.odttf) is first restored with the GUID of its
name, as the XPS format obfuscates it (the first 32 bytes XORed with the
GUID's 16 bytes, least significant first, twice).
"""
import io
import re
import sys
import zipfile

from fontTools.ttLib import TTFont


def restore(name, data):
    stem = name.rsplit("/", 1)[-1].rsplit(".", 1)[0]
    digits = re.sub(r"[^0-9A-Fa-f]", "", stem)
    if len(digits) != 32:
        return data
    key = bytes.fromhex(digits)[::-1]
    head = bytes(b ^ key[k % 16] for k, b in enumerate(data[:32]))
    return head + data[32:]


def main(path):
    names = []
    with zipfile.ZipFile(path) as z:
        for part in z.namelist():
            lower = part.lower()
            if not (lower.endswith(".odttf") or lower.endswith(".ttf") or lower.endswith(".otf")):
                continue
            data = z.read(part)
            if lower.endswith(".odttf"):
                data = restore(part, data)
            font = TTFont(io.BytesIO(data))
            name = font["name"].getDebugName(6) if "name" in font else None
            if not name and "CFF " in font:
                name = font["CFF "].cff.fontNames[0]
            names.append(name or "?")
    for n in sorted(names):
        print(n)


if __name__ == "__main__":
    main(sys.argv[1])
