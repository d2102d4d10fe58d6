#!/usr/bin/python3
# Writes the decoder fixtures beside this script with independent encoders:
# ImageMagick's convert, Pillow, tiffcp, tifffile and JxrEncApp (see
# scripts/install-deps.sh). Run it again only to change the fixtures; the
# tests read the files kept in the repository.
import os
import shutil
import subprocess
import sys
import struct
import tempfile
import zlib

import numpy as np
import tifffile
from PIL import Image, ImageCms, PngImagePlugin

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 23, 17
rng = np.random.default_rng(51)


def out(kind, name):
    d = os.path.join(HERE, kind)
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name)


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def convert(src, dst, *opts):
    # Without dates, so that the files come out the same each time.
    run("/usr/bin/convert", src, *opts, "+set", "date:create", "+set", "date:modify", "-define",
        "png:exclude-chunk=date,time", dst)


def convert_many(dst, *args):
    run("/usr/bin/convert", *args, dst)


def patch_short_tag(path, tag, value):
    """Sets a SHORT field of the first directory of a little-endian classic TIFF."""
    data = bytearray(open(path, "rb").read())
    ifd = int.from_bytes(data[4:8], "little")
    for i in range(int.from_bytes(data[ifd:ifd + 2], "little")):
        e = ifd + 2 + 12 * i
        if int.from_bytes(data[e:e + 2], "little") == tag:
            data[e + 8:e + 10] = value.to_bytes(2, "little")
    open(path, "wb").write(data)


tmp = tempfile.mkdtemp()
rgb = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
gray = rng.integers(0, 256, (H, W), dtype=np.uint8)
rgb16 = rng.integers(0, 65536, (H, W, 3), dtype=np.uint16)
gray16 = rng.integers(0, 65536, (H, W), dtype=np.uint16)
Image.fromarray(rgb).save(os.path.join(tmp, "rgb.ppm"))
Image.fromarray(gray).save(os.path.join(tmp, "gray.pgm"))
tifffile.imwrite(os.path.join(tmp, "rgb16.tif"), rgb16, photometric="rgb")
tifffile.imwrite(os.path.join(tmp, "gray16.tif"), gray16, photometric="minisblack")
# Without the creation date, so that the files come out the same each time.
srgb = bytearray(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
srgb[24:36] = bytes(12)
srgb = bytes(srgb)
lab_profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("LAB")).tobytes()

# --- PNG -------------------------------------------------------------------------
png = lambda n: out("png", n)
g = os.path.join(tmp, "gray.pgm")
for bits in (1, 2, 4, 8):
    convert(g, png(f"gray{bits}.png"), "-depth", str(bits), "-define", "png:color-type=0",
            "-define", f"png:bit-depth={bits}")
convert(os.path.join(tmp, "gray16.tif"), png("gray16.png"), "-define", "png:color-type=0", "-define",
        "png:bit-depth=16")
convert(g, png("gray1-interlaced.png"), "-depth", "1", "-define", "png:color-type=0", "-define",
        "png:bit-depth=1", "-interlace", "PNG")
convert(os.path.join(tmp, "rgb.ppm"), png("rgb8.png"), "-define", "png:color-type=2")
convert(os.path.join(tmp, "rgb.ppm"), png("rgb8-interlaced.png"), "-define", "png:color-type=2",
        "-interlace", "PNG")
convert(os.path.join(tmp, "rgb16.tif"), png("rgb16.png"), "-define", "png:color-type=2", "-define",
        "png:bit-depth=16")

bw = (gray > 127).astype(np.uint8)
p = Image.fromarray(bw, "P")
p.putpalette([0, 0, 0, 255, 255, 255])
p.save(png("palette-bw.png"), bits=1)
p = Image.fromarray(bw, "P")
p.putpalette([255, 255, 255, 0, 0, 0])
p.save(png("palette-wb.png"), bits=1)
p = Image.fromarray((gray >> 4).astype(np.uint8), "P")
p.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 37) % 256)])
p.save(png("palette4-trns.png"), bits=4, transparency=bytes([0, 128, 255] + [255] * 13))

def rgba(alpha, name):
    a = np.dstack([rgb, alpha.astype(np.uint8)])
    Image.fromarray(a, "RGBA").save(png(name))

rgba(np.full((H, W), 255), "rgba-opaque.png")
mask = np.zeros((H, W))
mask[:, W // 2:] = 255
rgba(mask, "rgba-mask.png")
rgba(np.fromfunction(lambda y, x: ((x + y) % 2) * 255, (H, W)), "rgba-alternating.png")
rgba(rng.integers(0, 256, (H, W)), "rgba-partial.png")
Image.fromarray(np.dstack([gray, rng.integers(0, 256, (H, W), dtype=np.uint8)]), "LA").save(png("gray-alpha.png"))
Image.fromarray(gray, "L").save(png("gray-trns.png"), transparency=int(gray[0, 0]))
Image.fromarray(rgb, "RGB").save(png("rgb-trns.png"), transparency=tuple(int(v) for v in rgb[0, 0]))
for ppm, name in ((11811, "phys-11811.png"), (2835, "phys-2835.png"), (3780, "phys-3780.png")):
    Image.fromarray(rgb, "RGB").save(png(name), dpi=(ppm * 0.0254, ppm * 0.0254))
Image.fromarray(rgb, "RGB").save(png("iccp-rgb.png"), icc_profile=srgb)
Image.new("RGBA", (4000, 2000), (10, 20, 30, 128)).save(png("big-alpha.png"), optimize=True)

# --- TIFF ------------------------------------------------------------------------
tif = lambda n: out("tiff", n)
src = os.path.join(tmp, "rgb.tif")
tifffile.imwrite(src, rgb, photometric="rgb")
gsrc = os.path.join(tmp, "gray.tif")
tifffile.imwrite(gsrc, gray, photometric="minisblack")
bsrc = os.path.join(tmp, "bw.tif")
tifffile.imwrite(bsrc, bw.astype(bool), photometric="minisblack")
for c in ("none", "lzw:2", "zip", "packbits"):
    run("tiffcp", "-c", c, "-r", "5", src, tif(f"rgb-{c.replace(':', '')}.tif"))
run("tiffcp", "-c", "jpeg:r", "-r", "16", src, tif("rgb-jpeg.tif"))
run("tiffcp", "-c", "jpeg", gsrc, tif("gray-jpeg.tif"))
run("tiffcp", "-c", "none", "-p", "separate", "-r", "3", src, tif("rgb-separate.tif"))
run("tiffcp", "-c", "lzw", "-p", "separate", gsrc, tif("gray-separate.tif"))
for c in ("g3", "g4"):
    run("tiffcp", "-c", c, bsrc, tif(f"bw-{c}.tif"))
run("tiffcp", "-c", "none", "-r", "64", os.path.join(tmp, "rgb.tif"), tif("rgb-r64.tif"))
convert(g, tif("gray4.tif"), "-depth", "4")
convert(os.path.join(tmp, "rgb.ppm"), tif("cmyk8.tif"), "-colorspace", "CMYK", "-depth", "8")
convert(os.path.join(tmp, "rgb16.tif"), tif("cmyk16.tif"), "-colorspace", "CMYK", "-depth", "16")
convert(os.path.join(tmp, "rgb.ppm"), tif("palette.tif"), "-colors", "16", "-type", "Palette")
convert(bsrc, tif("miniswhite.tif"), "-define", "quantum:polarity=min-is-white", "-compress", "none")
Image.fromarray(np.dstack([rgb, rng.integers(0, 256, (H, W), dtype=np.uint8)]), "RGBA").save(
    os.path.join(tmp, "rgba.png"))
convert(os.path.join(tmp, "rgba.png"), tif("rgba-unassoc.tif"), "-define", "tiff:alpha=unassociated")
convert(os.path.join(tmp, "rgba.png"), tif("rgba-assoc.tif"), "-define", "tiff:alpha=associated")
convert(os.path.join(tmp, "rgb.ppm"), tif("res-cm.tif"), "-units", "PixelsPerCentimeter", "-density", "118.11")
tifffile.imwrite(tif("bigtiff.tif"), rgb, photometric="rgb", bigtiff=True)
lab = np.dstack([rng.integers(0, 101, (H, W)), rng.integers(-100, 101, (H, W)),
                 rng.integers(-100, 101, (H, W))]).astype(np.int8)
lab[0, 0] = (50, -20, 30)
tifffile.imwrite(tif("cielab.tif"), lab.view(np.uint8), photometric="cielab")
tifffile.imwrite(tif("rgba-planar.tif"), np.moveaxis(np.dstack([rgb, gray]), 2, 0), photometric="rgb",
                 planarconfig="separate", extrasamples=[2])
cmyk6 = rng.integers(0, 256, (H, W, 6), dtype=np.uint8)
tifffile.imwrite(tif("cmyk-spots.tif"), cmyk6, photometric="separated", extrasamples=[0, 0])
tifffile.imwrite(tif("rgb-extra-2-0.tif"), np.dstack([rgb, gray, gray]), photometric="rgb", extrasamples=[2, 0])
tifffile.imwrite(tif("rgb-icc.tif"), rgb, photometric="rgb", extratags=[(34675, 7, len(srgb), srgb, True)])
tifffile.imwrite(tif("res-unit4.tif"), rgb, photometric="rgb", resolution=(300, 300))
patch_short_tag(tif("res-unit4.tif"), 296, 4)
pal = np.zeros((3, 256), np.uint16)
pal[:, 1] = (65535, 0, 32896)
pal[:, 2:] = rng.integers(0, 65536, (3, 254))
indices = rng.integers(0, 256, (H, W), dtype=np.uint8)
indices[0, 0] = 1
tifffile.imwrite(tif("palette-entry.tif"), indices, photometric="palette", colormap=pal)
tifffile.imwrite(tif("two-pages.tif"), gray)
tifffile.imwrite(tif("two-pages.tif"), rgb, photometric="rgb", append=True)
tifffile.imwrite(tif("rgb16-1234.tif"), np.full((2, 3, 3), 0x1234, np.uint16), photometric="rgb")
tall = rng.integers(0, 256, (300, 5), dtype=np.uint8)
tifffile.imwrite(tif("gray-r64.tif"), tall, photometric="minisblack", rowsperstrip=64)
# --- PSD -------------------------------------------------------------------------
psd = lambda n: out("psd", n)
ppm, pgm, rgb16t = os.path.join(tmp, "rgb.ppm"), os.path.join(tmp, "gray.pgm"), os.path.join(tmp, "rgb16.tif")
convert(ppm, psd("rgb8-rle.psd"), "-compress", "RLE")
convert(ppm, psd("rgb8-raw.psd"), "-compress", "None")
convert(pgm, psd("gray8-rle.psd"), "-compress", "RLE")
convert(os.path.join(tmp, "gray16.tif"), psd("gray16-rle.psd"), "-depth", "16", "-compress", "RLE")
convert(rgb16t, psd("rgb16-raw.psd"), "-depth", "16", "-compress", "None")
convert(ppm, psd("cmyk8-rle.psd"), "-colorspace", "CMYK", "-compress", "RLE")
convert(rgb16t, psd("cmyk16-raw.psd"), "-colorspace", "CMYK", "-depth", "16", "-compress", "None")
# Smooth layers, so that RLE keeps the file small; the second layer spans 10..110 by 20..70.
ramp = lambda h, w, c: np.fromfunction(lambda y, x, k: (x // 10 * 30 + y // 10 * 50 + k * 40) % 256,
                                       (h, w, c)).astype(np.uint8)
layers = [ramp(80, 120, 3), ramp(80, 120, 3), ramp(50, 100, 4), ramp(30, 40, 3)]
names = []
for i, layer in enumerate(layers):
    names.append(os.path.join(tmp, f"layer{i}.png"))
    Image.fromarray(layer, "RGBA" if layer.shape[2] == 4 else "RGB").save(names[-1])
convert_many(psd("layered.psd"), names[0], "-page", "+0+0", names[1], "-page", "+10+20", names[2], "-page",
             "+5+5", names[3], "-compress", "RLE")
convert(os.path.join(tmp, "rgba.png"), psd("rgba8-merged.psd"), "-compress", "RLE")


# What ImageMagick does not write, by a small writer of the published layout.
def be(fmt, *v):
    return struct.pack(">" + fmt, *v)


def pascal(name, pad):
    b = bytes([len(name)]) + name
    return b + bytes((-len(b)) % pad)


def channel_data(plane, compression, depth):
    """A channel's bytes after its compression code; plane is a big-endian sample array (rows, cols)."""
    if depth == 1:
        return np.packbits(plane > 0, axis=1).tobytes()
    raw = plane.astype(">u%d" % (depth // 8) if depth < 32 else ">f4").tobytes()
    if compression == 0:
        return raw
    if compression == 2:
        return zlib.compress(raw)
    # Prediction: differences along each row; 32-bit rows are split into byte planes first.
    rows = []
    h, w = plane.shape
    for y in range(h):
        row = raw[y * w * (depth // 8):(y + 1) * w * (depth // 8)]
        if depth == 8:
            a = np.frombuffer(row, np.uint8).astype(np.int32)
            rows.append(np.diff(a, prepend=0).astype(np.uint8).tobytes())
        elif depth == 16:
            a = np.frombuffer(row, ">u2").astype(np.int32)
            rows.append(np.diff(a, prepend=0).astype(">u2").tobytes())
        else:
            b = np.frombuffer(row, np.uint8).reshape(w, 4).T.reshape(-1).astype(np.int32)
            rows.append(np.diff(b, prepend=0).astype(np.uint8).tobytes())
    return zlib.compress(b"".join(rows))


def write_psd(path, mode, depth, merged, layers=(), mode_data=b"", profile=None, version=1):
    """merged: (channels, h, w) samples; layers: (top, left, [(id, plane, compression)...], mask bounds or None)."""
    channels, h, w = merged.shape
    out = b"8BPS" + be("H", version) + bytes(6) + be("HIIHH", channels, h, w, depth, mode)
    out += be("I", len(mode_data)) + mode_data
    resources = b""
    if profile is not None:
        resources = b"8BIM" + be("H", 1039) + bytes(2) + be("I", len(profile)) + profile + bytes(len(profile) % 2)
    out += be("I", len(resources)) + resources
    records, data = b"", b""
    for top, left, chans, mask in layers:
        ph, pw = chans[0][1].shape
        records += be("iiiiH", top, left, top + ph, left + pw, len(chans))
        blobs = []
        for cid, plane, comp in chans:
            blob = be("H", comp) + channel_data(plane, comp, depth)
            records += be("hI", cid, len(blob))
            blobs.append(blob)
        extra = be("I", 20) + be("iiii", *mask) + bytes([255, 0]) + bytes(2) if mask else be("I", 0)
        extra += be("I", 0) + pascal(b"layer", 4)
        records += b"8BIMnorm" + bytes([255, 0, 0, 0]) + be("I", len(extra)) + extra
        data += b"".join(blobs)
    if layers:
        info = be("h", len(layers)) + records + data
        info += bytes(len(info) % 2)
        section = be("I", len(info)) + info + be("I", 0)
    else:
        section = b""
    out += be("I", len(section)) + section
    out += be("H", 0) + b"".join(channel_data(merged[c], 0, depth) for c in range(channels))
    open(path, "wb").write(out)


PH, PW = 5, 7
def planes(n, depth):
    if depth == 32:
        return rng.uniform(-0.25, 1.25, (n, PH, PW)).astype(np.float32)
    return rng.integers(0, 1 << depth, (n, PH, PW), dtype=np.uint16 if depth == 16 else np.uint8)

f32 = planes(3, 32)
f32[0, 0, :3] = (0.5, 1.5, -0.5)  # red of the first three pixels
write_psd(psd("rgb32.psd"), 3, 32, f32, [(0, 0, [(c, f32[c], 3) for c in range(3)], None)])
write_psd(psd("lab8.psd"), 9, 8, planes(3, 8))
palette = rng.integers(0, 256, 768, dtype=np.uint8).tobytes()
write_psd(psd("indexed.psd"), 2, 8, planes(1, 8), mode_data=palette)
write_psd(psd("indexed-icc.psd"), 2, 8, planes(1, 8), mode_data=palette, profile=srgb)
write_psd(psd("indexed-short-palette.psd"), 2, 8, planes(1, 8), mode_data=palette[:700])
z8, z16 = planes(4, 8), planes(4, 16)
write_psd(psd("zip8.psd"), 3, 8, z8[:3], [(1, 2, [(c - 1, z8[c], 2) for c in range(4)], None),
                                          (0, 0, [(c - 1, z8[c], 3) for c in range(4)], None)])
write_psd(psd("zip16.psd"), 3, 16, z16[:3], [(0, 0, [(c - 1, z16[c], 3) for c in range(4)], None),
                                             (0, 0, [(c - 1, z16[c], 2) for c in range(4)], None)])
m = planes(5, 8)
write_psd(psd("user-mask.psd"), 3, 8, m[:3], [(2, 3, [(0, m[0], 0), (1, m[1], 0), (2, m[2], 0), (-1, m[3], 0),
                                                      (-2, m[4][:2, :3], 0)], (4, 5, 6, 8))])
c5 = planes(5, 8)
write_psd(psd("cmyk-layer.psd"), 4, 8, c5[:4], [(0, 0, [(-1, c5[4], 1 - 1)] + [(c, c5[c], 0) for c in range(4)],
                                                 None)])
write_psd(psd("bitmap.psd"), 0, 1, np.zeros((1, PH, 8), np.uint8))
write_psd(psd("duotone.psd"), 8, 8, planes(1, 8), mode_data=bytes(10))
write_psd(psd("multichannel.psd"), 7, 8, planes(2, 8))
write_psd(psd("version2.psd"), 3, 8, planes(3, 8), version=2)

# --- HD Photo ----------------------------------------------------------------------
jxr = lambda n: out("hdphoto", n)
hsrc = lambda n: os.path.join(tmp, n)
Image.fromarray(rgb).save(hsrc("rgb.bmp"))
tifffile.imwrite(hsrc("rgba.tif"), np.dstack([rgb, gray]), photometric="rgb", extrasamples=[2])
for source, fmt, name in (("rgb.bmp", 0, "bgr24"), ("gray.tif", 2, "gray8"), ("gray16.tif", 3, "gray16"),
                          ("rgb.ppm", 9, "rgb24"), ("rgb16.tif", 10, "rgb48"), ("rgba.tif", 22, "bgra32")):
    run("JxrEncApp", "-i", hsrc(source), "-o", jxr(name + ".jxr"), "-c", fmt)
tifffile.imwrite(hsrc("gray-fixed.tif"), rng.integers(-800, 9000, (H, W)).astype(np.int16), photometric="minisblack")
tifffile.imwrite(hsrc("rgb-fixed.tif"), rng.integers(-800, 9000, (H, W, 3)).astype(np.int16), photometric="rgb")
half = rng.uniform(-0.1, 1.1, (H, W, 3)).astype(np.float16)
half[0, 0] = (1.0, 0.5, 0.0)
tifffile.imwrite(hsrc("rgb-half.tif"), half, photometric="rgb")
tifffile.imwrite(hsrc("rgb-float.tif"), rng.uniform(-0.1, 1.1, (H, W, 3)).astype(np.float32), photometric="rgb")
tifffile.imwrite(hsrc("rgba16.tif"), np.dstack([rgb16, gray16]), photometric="rgb", extrasamples=[2])
tifffile.imwrite(hsrc("cmyka.tif"), rng.integers(0, 256, (H, W, 5), dtype=np.uint8), photometric="separated",
                 extrasamples=[2])
tifffile.imwrite(hsrc("rgb8.tif"), rgb, photometric="rgb")
ten = rgb16.copy()
ten[0, 0] = (820 << 6, 0, 65535)  # 10-bit 820, 0 and 1023
tifffile.imwrite(hsrc("rgb16-820.tif"), ten, photometric="rgb")
for source, fmt, name, extra in (("gray-fixed.tif", 4, "gray-fixed16", ()), ("rgb-fixed.tif", 11, "rgb-fixed48", ()),
                                 ("rgb-half.tif", 12, "rgb-half48", ()), ("rgb-float.tif", 15, "rgb-float128", ()),
                                 ("rgba16.tif", 23, "rgba64-interleaved", ("-a", 3)), ("rgba16.tif", 23, "rgba64", ()),
                                 ("rgba.tif", 22, "bgra32-interleaved", ("-a", 3)), ("cmyka.tif", 32, "cmyka40", ()),
                                 ("rgb8.tif", 34, "bgr32", ()), ("rgb8.tif", 29, "bgr555", ()),
                                 ("rgb8.tif", 30, "bgr565", ()), ("rgb16-820.tif", 31, "bgr101010", ())):
    run("JxrEncApp", "-i", hsrc(source), "-o", jxr(name + ".jxr"), "-c", fmt, *extra)
# RGBE from a flat Radiance file; the first pixel is (64, 32, 16, 129).
rgbe = np.dstack([rgb, rng.integers(120, 140, (H, W), dtype=np.uint8)])
rgbe[0, 0] = (64, 32, 16, 129)
open(hsrc("rgbe.hdr"), "wb").write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (H, W) + rgbe.tobytes())
run("JxrEncApp", "-i", hsrc("rgbe.hdr"), "-o", jxr("rgbe.jxr"), "-c", 16)

shutil.rmtree(tmp)
print("fixtures written")
