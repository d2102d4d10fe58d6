#!/usr/bin/python3
"""Checks the symbol-set maps of symbolsetdata.cpp against Python's codecs:
every code both define maps to the same character, apart from the IBM PC
graphic characters at 1 to 31 and 127 and the Hebrew table's own exceptions."""
import re
import sys

CODECS = {
    14: "iso8859_1", 21: "ascii", 78: "iso8859_2", 174: "iso8859_9", 180: "cp1254", 206: "iso8859_10",
    277: "hp_roman8", 293: "cp1250", 302: "iso8859_15", 308: "cp857", 309: "cp1252", 341: "cp437",
    373: "cp865", 394: "mac_roman", 405: "cp850", 437: "cp858", 565: "cp852", 620: "cp1257", 629: "cp1252",
    853: "cp775",
}
HEBREW_EXCEPTIONS = {0x5E, 0x7E, 0x7F, 0xFA, 0xFE}


def table(source, name):
    m = re.search(r"\b" + name + r"\[[^\]]*\] = \{(.*?)\};", source, re.S)
    return [int(v, 16) for v in re.findall(r"0x([0-9A-F]{4})", m.group(1))]


def decoded(codec, code):
    try:
        text = bytes([code]).decode(codec)
    except UnicodeDecodeError:
        return None
    u = ord(text) if len(text) == 1 else None
    if u is None or u <= 0x1F or 0x7F <= u <= 0x9F:
        return None
    return u


def compare(label, codec, codes, values, skip=()):
    faults = []
    for code, value in zip(codes, values):
        want = decoded(codec, code)
        if code in skip or want is None or value in (0xFFFF, 0):
            continue
        if want != value:
            faults.append(f"{label} code 0x{code:02X}: table U+{value:04X}, {codec} U+{want:04X}")
    return faults


def main():
    source = open(sys.argv[1], encoding="utf-8").read()
    codes = table(source, "kCodes")
    faults = []
    checked = 0
    for m in re.finditer(r"\{(\d+), \d+, [^{]*\{(\d+), (\d+), \d+, (\d+)\}", source):
        value, first, last, start = map(int, m.groups())
        if value not in CODECS:
            continue
        checked += 1
        pc8 = set(range(1, 32)) | {127} if first == 1 else set()
        faults += compare(f"set {value}", CODECS[value], range(first, last + 1),
                          codes[start:start + last - first + 1], pc8)
    faults += compare("Hebrew", "cp862", range(256), table(source, "kHebrew"), HEBREW_EXCEPTIONS)
    faults += compare("Latin/Greek", "iso8859_7", range(32, 256), table(source, "kLatinGreek"))
    if checked != len(CODECS):
        faults.append(f"{checked} of {len(CODECS)} sets found")
    print("\n".join(faults) if faults else f"{checked} sets and the Hebrew and Latin/Greek tables agree")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
