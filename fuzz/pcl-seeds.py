#!/usr/bin/env python3
"""Writes the seeds of the pclimage target (fuzz/corpus/pclimage) from the
rows of the PCL image tests (common/libpack/tests/assembled_tests.cpp).

Run from the repository: python3 fuzz/pcl-seeds.py
"""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "pclimage")


def header(compressions, depth=8, components=1, alignment=1, width=1, height=1, bands=1, skips=0, huge=False):
    b0 = 0
    for i, c in enumerate(compressions):
        b0 |= c << (2 * i)
    b1 = [1, 2, 4, 8].index(depth) | {1: 0, 3: 1, 4: 2}[components] << 2 | alignment << 4 | (0x80 if huge else 0)
    w = width - 1
    return bytes([b0, b1, w & 255, w >> 8, height - 1, (bands - 1) | skips << 2])


def delta_row(seed, row):
    out = bytearray()
    current = x = 0
    while x < len(row):
        if row[x] == seed[x]:
            x += 1
            continue
        end = x
        while end < len(row) and end - x < 8 and row[end] != seed[end]:
            end += 1
        offset = x - current
        out.append((end - x - 1) << 5 | min(offset, 31))
        if offset >= 31:
            offset -= 31
            while offset >= 255:
                out.append(255)
                offset -= 255
            out.append(offset)
        out += row[x:end]
        current = x = end
    return bytes([len(out) & 255, len(out) >> 8]) + bytes(out)


def delta_rows(rows, seed):
    out = b""
    for r in rows:
        out += delta_row(seed, r)
        seed = r
    return out


def packbits_literal(rows):
    out = b""
    for r in rows:
        for i in range(0, len(r), 128):
            chunk = r[i:i + 128]
            out += bytes([len(chunk) - 1]) + chunk
    return out


def bands(*parts):
    """Bands padded to one length, so that the target's even split finds them."""
    n = max(len(p) for p in parts)
    return b"".join(p + bytes(n - len(p)) for p in parts)


def main():
    rnd = random.Random(52)
    rows5 = [bytes(rnd.randrange(256) for _ in range(5)) for _ in range(3)]
    changed = bytearray(rows5[2])
    changed[4] = 0xEE
    seeds = {
        "stored": header([0], width=5, height=3) + b"".join(rows5),
        "packbits-run-across-rows": header([1], width=8, height=2) + bytes([3, 1, 2, 3, 4, 247, 0x55, 1, 9, 8]),
        "packbits-literal-across-rows": header([1], width=4, height=2) + bytes([5, 1, 2, 3, 4, 5, 6, 1, 7, 8]),
        "packbits-long-run-no-op": header([1], width=2, height=4) + bytes([128, 251, 7, 1, 3, 4]),
        "delta-repeat": header([3], width=4, height=3) + bytes([3, 0, 0x21, 7, 8, 0, 0, 0, 0]),
        "delta-offset-289": header([3], width=300, height=2) + bytes([4, 0, 0x1F, 255, 3, 0xAB, 0, 0]),
        "delta-past-the-end": header([3], width=4, height=2) + bytes([5, 0, 0x62, 10, 11, 12, 13, 4, 0, 0x01, 9, 0x02, 5]),
        "delta-bad-then-good": header([3], width=4, height=2) + bytes([2, 0, 0x05, 1, 2, 0, 0x00, 0x11, 0, 0]),
        "delta-random": header([3], width=40, height=12)
        + delta_rows([bytes(rnd.randrange(256) if rnd.random() < 0.3 else 0 for _ in range(40)) for _ in range(12)],
                     bytes(40)),
        "one-bit-alignment-4": header([0], depth=1, alignment=4, width=10, height=2) + bytes(range(8)),
        "two-delta-bands": header([3, 3], width=5, height=3, bands=2, skips=5)
        + bands(delta_rows(rows5, bytes(5)), bytes([0, 0]) + delta_row(rows5[2], bytes(changed)) + bytes([0, 0])),
        "packbits-and-delta-bands": header([1, 3], components=3, width=3, height=2, bands=2, skips=9)
        + bands(packbits_literal([bytes(range(9)), bytes(range(9, 18))]),
                bytes([0, 0]) + delta_row(bytes(range(9, 18)), bytes(9))),
        "cmyk-four-bands": header([0, 1, 3, 0], components=4, width=3, height=2, bands=4, skips=17)
        + bands(bytes(range(24)), packbits_literal([bytes(12), bytes(range(12))]),
                delta_rows([bytes(range(12)), bytes(12)], bytes(12)), bytes(range(100, 124))),
        "alignment-0": header([0], alignment=0, width=4, height=1) + bytes(4),
        "compression-2": header([2], width=4, height=1) + bytes(4),
        "rows-past-32-bits": header([3], components=4, width=1, height=1, huge=True) + bytes([0, 0]),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
