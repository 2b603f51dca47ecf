"""Reads the screen of an Xvfb server started with -fbdir (an XWD image it keeps current) and writes it
as PNG, so desktop tests can check pixels and keep a screenshot without extra tools."""

import struct
import zlib


class Screen:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        fields = struct.unpack(">25I", data[:100])
        header_size = fields[0]
        self.width, self.height = fields[4], fields[5]
        byte_order = fields[7]
        self.bits_per_pixel = fields[11]
        self.bytes_per_line = fields[12]
        ncolors = fields[19]
        if self.bits_per_pixel != 32:
            raise ValueError("only 32-bit screens are supported")
        offset = header_size + ncolors * 12
        self.pixels = data[offset:offset + self.bytes_per_line * self.height]
        self.little_endian = byte_order == 0

    def rgb(self, x, y):
        i = y * self.bytes_per_line + x * 4
        b0, b1, b2, b3 = self.pixels[i:i + 4]
        if self.little_endian:
            return (b2, b1, b0)
        return (b1, b2, b3)

    def save_png(self, path):
        raw = bytearray()
        for y in range(self.height):
            raw.append(0)
            row = self.pixels[y * self.bytes_per_line:(y + 1) * self.bytes_per_line]
            for x in range(self.width):
                b0, b1, b2, b3 = row[x * 4:x * 4 + 4]
                raw += bytes((b2, b1, b0) if self.little_endian else (b1, b2, b3))

        def chunk(kind, body):
            c = kind + body
            return struct.pack(">I", len(body)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 6))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as f:
            f.write(png)
