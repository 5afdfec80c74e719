#!/usr/bin/env python3
"""Packs PNG images into one Windows .ico file, each image stored as PNG (which Windows Vista
and later read at every size): make_ico.py OUT.ico IN1.png IN2.png ...

The ICO layout (ICONDIR, one ICONDIRENTRY per image, then the images) is Microsoft's:
https://learn.microsoft.com/en-us/previous-versions/ms997538(v=msdn.10)"""
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"make_ico: {name} is not a PNG file")
    return struct.unpack(">II", data[16:24])


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_ico.py OUT.ico IN.png...")
    images = []
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            data = f.read()
        width, height = png_size(data, name)
        if width > 256 or height > 256:
            sys.exit(f"make_ico: {name} is {width}x{height}; an icon image is at most 256x256")
        images.append((width, height, data))
    images.sort(key=lambda i: i[0])
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for width, height, data in images:
        # 0 stands for 256; 32 bits per pixel, one plane.
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, _, data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
