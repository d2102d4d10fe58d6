#!/usr/bin/python3
# Writes the decoder fixtures beside this script with independent encoders:
# ImageMagick's convert, Pillow, tiffcp, tifffile and JxrEncApp (see
# scripts/install-deps.sh). Run it again only to change the fixtures; the
# tests read the files kept in the repository.
import os
import shutil
import subprocess
import sys
import tempfile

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
srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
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
shutil.rmtree(tmp)
print("fixtures written")
