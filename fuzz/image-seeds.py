#!/usr/bin/python3
# Writes the seeds of the png, tiff, psd and hdphoto targets from the decoder
# tests' files (common/libpack/tests/files): a control byte where the target
# takes one, then the file; a few damaged copies besides.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = os.path.join(HERE, "..", "common", "libpack", "tests", "files")


def seed(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "seed-" + name), "wb").write(data)


def read(kind, name):
    return open(os.path.join(FILES, kind, name), "rb").read()


for name in ("gray1-interlaced.png", "gray16.png", "palette4-trns.png", "rgba-partial.png", "rgba-opaque.png",
             "iccp-rgb.png", "rgb8-interlaced.png", "gray-trns.png"):
    seed("png", name[:-4], read("png", name))
png = read("png", "rgb8.png")
seed("png", "rgb8-truncated", png[:len(png) // 2])
damaged = bytearray(png)
damaged[40] ^= 0xFF
seed("png", "rgb8-crc-damaged", bytes(damaged))

# Control byte: bit 0 the directory, bit 1 multi-channel.
for name, control in (("rgb-lzw2.tif", 0), ("rgba-planar.tif", 0), ("two-pages.tif", 1), ("cmyk-spots.tif", 0),
                      ("cmyk-spots.tif", 2), ("bw-g4.tif", 0), ("palette-entry.tif", 0), ("bigtiff.tif", 0),
                      ("gray-jpeg.tif", 0), ("cielab.tif", 0), ("rgb-separate.tif", 2), ("rgb-icc.tif", 1)):
    seed("tiff", f"{name[:-4]}-{control}", bytes([control]) + read("tiff", name))
tif = read("tiff", "rgb-packbits.tif")
seed("tiff", "rgb-packbits-truncated-0", bytes([0]) + tif[:len(tif) * 2 // 3])

# Control byte modulo 3: the layer.
for name, layer in (("layered.psd", 0), ("layered.psd", 1), ("layered.psd", 2), ("zip16.psd", 1), ("zip8.psd", 2),
                    ("rgb32.psd", 1), ("user-mask.psd", 1), ("indexed-icc.psd", 0), ("cmyk-layer.psd", 1),
                    ("lab8.psd", 0), ("gray16-rle.psd", 0)):
    seed("psd", f"{name[:-4]}-{layer}", bytes([layer]) + read("psd", name))
psd = read("psd", "layered.psd")
seed("psd", "layered-truncated-2", bytes([2]) + psd[:len(psd) // 2])

hd = os.path.join(FILES, "hdphoto")
if os.path.isdir(hd):
    # Interleaved alpha makes jxrlib leak (common/libpack/README.md): not replayed.
    for name in sorted(os.listdir(hd)):
        if name.endswith(".jxr") and "interleaved" not in name:
            seed("hdphoto", name[:-4], read("hdphoto", name))
    jxr = read("hdphoto", "rgb24.jxr")
    seed("hdphoto", "rgb24-truncated", jxr[:len(jxr) // 2])
print("seeds written")
