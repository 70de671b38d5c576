#!/usr/bin/env python3
"""Writes the FTP gateway's three 16x16 listing icons (GIF89a, 4 colours).

The image data is LZW with a clear code after every two pixels, so every
code stays 3 bits wide and no compressor is needed."""
import os
import struct
import sys

PALETTE = [(255, 255, 255), (0, 0, 0), (230, 180, 40), (60, 110, 200)]

# One character per pixel: '.' white, '#' black, 'y' yellow, 'b' blue.
ICONS = {
    "qxf2htdir.gif": [
        "................", "................", "..#####.........", ".#yyyyy#........",
        "#yyyyyyy#######.", "#yyyyyyyyyyyyy#.", "#yyyyyyyyyyyyy#.", "#yyyyyyyyyyyyy#.",
        "#yyyyyyyyyyyyy#.", "#yyyyyyyyyyyyy#.", "#yyyyyyyyyyyyy#.", "#yyyyyyyyyyyyy#.",
        "###############.", "................", "................", "................"],
    "qxf2htbin.gif": [
        "..#########.....", "..#bbbbbbb##....", "..#b#b##b#b##...", "..#bbbbbbbb###..",
        "..#b##b#b##bb#..", "..#bbbbbbbbbb#..", "..#b#b##b#b#b#..", "..#bbbbbbbbbb#..",
        "..#b##b#b##bb#..", "..#bbbbbbbbbb#..", "..#b#b##b#b#b#..", "..#bbbbbbbbbb#..",
        "..#b##b#b##bb#..", "..#bbbbbbbbbb#..", "..############..", "................"],
    "qxf2htunknown.gif": [
        "..#########.....", "..#.......##....", "..#.......#.#...", "..#.......####..",
        "..#....##....#..", "..#...#..#...#..", "..#......#...#..", "..#.....#....#..",
        "..#....#.....#..", "..#....#.....#..", "..#...........#.", "..#....#.....#..",
        "..#..........#..", "..#..........#..", "..############..", "................"],
}


def gif(rows):
    pixels = [".#yb".index(c) for row in rows for c in row]
    codes = []
    for i in range(0, len(pixels), 2):
        codes.append(4)  # clear
        codes.extend(pixels[i:i + 2])
    codes.append(5)  # end
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 255)
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", 16, 16, 0x81, 0, 0))
    for r, g, b in PALETTE:
        out += bytes((r, g, b))
    out += b"," + struct.pack("<HHHHB", 0, 0, 16, 16, 0) + b"\x02"
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out += bytes((len(block),)) + block
    out += b"\x00;"
    return bytes(out)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, rows in ICONS.items():
        assert len(rows) == 16 and all(len(r) == 16 for r in rows), name
        with open(os.path.join(folder, name), "wb") as f:
            f.write(gif(rows))


if __name__ == "__main__":
    main()
