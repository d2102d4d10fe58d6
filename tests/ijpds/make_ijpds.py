#!/usr/bin/env python3
"""Writes the IJPDS record-layer fixtures: a job of records in 4096-byte
blocks and the same records unblocked, each with a listing of what a reader
must find, and the EBCDIC (code page 500) table of the record texts.

    make_ijpds.py <output directory>

records.ijp: blocked; records.res: unblocked; records.txt: one line per
record, "<position> <length> <count> <code> <sum of the body bytes>", the
position being the block's start plus the record's offset in the block
(the stream position for the unblocked file, listed in records-res.txt).
ebcdic.txt: 256 lines "<code> <ascii>" in hexadecimal."""
import os
import struct
import sys

BLOCK = 4096


def record(code, body, count=0):
    return struct.pack(">HBB", len(body) + 4, count, code) + body


def records():
    """Records of several sizes: empty bodies, a NOP, long bitmaps, a text."""
    out = []
    for i in range(40):
        size = (i * 37) % 300 if i % 7 else 1500 + i
        out.append(record(34 if i % 5 == 0 else 41, bytes((i + k) % 256 for k in range(size)), count=i % 256))
    out.append(record(12, b"\xc8\x85\x93\x93\x96"))  # "Hello" in EBCDIC
    return out


def blocked(recs):
    """Whole records per block, up to a block length that leaves 0 to 3 data bytes unused at times."""
    out = bytearray()
    listing = []
    i = 0
    while i < len(recs):
        start = len(out)
        block = bytearray(b"\0\0")
        while i < len(recs) and len(block) + len(recs[i]) <= BLOCK - (i % 4):
            listing.append((start + len(block), recs[i]))
            block += recs[i]
            i += 1
        # A few unused data bytes inside the length, fewer than a header.
        block += b"\xee" * (i % 3)
        struct.pack_into(">H", block, 0, len(block))
        out += block + b"\0" * (BLOCK - len(block))
    # A block of length 2 ends the job; bytes after it are not read.
    out += struct.pack(">H", 2) + b"\0" * (BLOCK - 2) + record(34, b"")
    return bytes(out), listing


def unblocked(recs):
    out = bytearray()
    listing = []
    for r in recs:
        listing.append((len(out), r))
        out += r
    out += b"\0\0\0\0"  # a zero length ends the file
    return bytes(out), listing


def write_listing(path, listing):
    with open(path, "w") as f:
        for position, r in listing:
            length, count, code = struct.unpack(">HBB", r[:4])
            f.write("%d %d %d %d %d\n" % (position, length, count, code, sum(r[4:])))


def ebcdic():
    lines = []
    for i in range(256):
        ch = ord(bytes([i]).decode("cp500"))
        value = ch if ch < 0x80 else 0x1A
        if i == 0x6A:
            value = 0x7C
        if i == 0xBB:
            value = 0x1A
        lines.append("%02x %02x\n" % (i, value))
    return "".join(lines)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    recs = records()
    job, listing = blocked(recs)
    with open(os.path.join(out, "records.ijp"), "wb") as f:
        f.write(job)
    write_listing(os.path.join(out, "records.txt"), listing)
    res, res_listing = unblocked(recs)
    with open(os.path.join(out, "records.res"), "wb") as f:
        f.write(res)
    write_listing(os.path.join(out, "records-res.txt"), res_listing)
    with open(os.path.join(out, "ebcdic.txt"), "w") as f:
        f.write(ebcdic())


if __name__ == "__main__":
    main()
