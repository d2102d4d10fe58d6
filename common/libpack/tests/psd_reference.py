#!/usr/bin/python3
# Writes the planes psd-tools decodes from PSD files, for the PSD decoder
# tests: psd_reference.py OUT FILE...; OUT/<file name>/merged and
# OUT/<file name>/layer<n> each hold a text line "width height depth types..."
# and then the decoded planes one after another.
import os
import sys

from psd_tools import PSDImage


def write(path, width, height, depth, planes):
    with open(path, "wb") as f:
        types = " ".join(str(t) for t, _ in planes)
        f.write(f"{width} {height} {depth} {types}\n".encode())
        for _, data in planes:
            f.write(data)


def main(source, out):
    psd = PSDImage.open(source)
    record = psd._record
    header = record.header
    merged = record.image_data.get_data(header)
    write(f"{out}/merged", header.width, header.height, header.depth, list(enumerate(merged)))
    info = record.layer_and_mask_information.layer_info
    if info is None or info.layer_records is None:
        return
    for n, (layer, channels) in enumerate(zip(info.layer_records, info.channel_image_data), 1):
        width, height = layer.right - layer.left, layer.bottom - layer.top
        planes = []
        for channel_info, channel in zip(layer.channel_info, channels):
            if width <= 0 or height <= 0:
                continue
            # A user mask has the mask's own bounds: it is not a plane of the layer.
            if int(channel_info.id) == -2:
                continue
            planes.append((int(channel_info.id), channel.get_data(width, height, header.depth, header.version)))
        write(f"{out}/layer{n}", max(width, 0), max(height, 0), header.depth, planes)


if __name__ == "__main__":
    for source in sys.argv[2:]:
        out = os.path.join(sys.argv[1], os.path.basename(source))
        os.makedirs(out, exist_ok=True)
        main(source, out)
