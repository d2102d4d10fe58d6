#!/usr/bin/env python3
"""Writes the pdffonts seeds taken from the fonts of the suite files.

    fuzz/suite-font-seeds.py tests/files/pdf-suite fuzz/corpus/pdffonts

For each kind of embedded program (FontFile, FontFile2, FontFile3 Type1C,
CIDFontType0C and OpenType) the smallest stream of the suite files becomes
seed-suite-<kind> (the FontFile2 one also under a CID font): the target's selector byte and the
decoded program. Font descriptors inside object streams are found too; the
font streams themselves are never in object streams.
"""
import glob
import os
import re
import sys
import zlib

KINDS = {  # selector bytes of fuzz_pdffonts.cpp
    'type1': 0, 'truetype': 1, 'type1c': 2, 'opentype': 3, 'cidtruetype': 4, 'cidcff': 5,
}
LIMIT = 64 * 1024  # larger programs make slow seeds


def streams(data):
    for m in re.finditer(rb'stream\r?\n', data):
        end = data.find(b'endstream', m.end())
        if end < 0:
            continue
        try:
            yield zlib.decompressobj().decompress(data[m.end():end])
        except zlib.error:
            pass


def stream_object(data, num):
    m = re.search(rb'(?<![0-9])%d\s+0\s+obj\s*<<(.*?)>>\s*stream\r?\n' % num, data, re.S)
    if not m:
        return None, None
    end = data.find(b'endstream', m.end())
    raw = data[m.end():end].rstrip(b'\r\n')
    entries = m.group(1)
    if b'FlateDecode' in entries:
        try:
            raw = zlib.decompressobj().decompress(raw)
        except zlib.error:
            return None, None
    elif b'/Filter' in entries:
        return None, None
    return entries, raw


def main():
    suite, out = sys.argv[1], sys.argv[2]
    best = {}
    for path in sorted(glob.glob(os.path.join(suite, '*.pdf'))):
        data = open(path, 'rb').read()
        texts = [data] + list(streams(data))
        for text in texts:
            # A descriptor: its program reference, and whether a CID font uses it.
            for m in re.finditer(rb'/(FontFile[23]?)\s+(\d+)\s+0\s+R', text):
                key, num = m.group(1), int(m.group(2))
                entries, program = stream_object(data, num)
                if program is None or len(program) > LIMIT:
                    continue
                if key == b'FontFile':
                    kind = 'type1'
                elif key == b'FontFile2':
                    kind = 'truetype'
                elif b'CIDFontType0C' in entries:
                    kind = 'cidcff'
                elif b'OpenType' in entries:
                    kind = 'opentype'
                else:
                    kind = 'type1c'
                if kind not in best or len(program) < len(best[kind]):
                    best[kind] = program
    os.makedirs(out, exist_ok=True)
    if 'truetype' in best:  # a TrueType program serves the CID kind as well
        best['cidtruetype'] = best['truetype']
    for kind, program in sorted(best.items()):
        with open(os.path.join(out, 'seed-suite-' + kind), 'wb') as f:
            f.write(bytes([KINDS[kind]]) + program)
        print(kind, len(program))


if __name__ == '__main__':
    main()
