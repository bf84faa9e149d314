#!/usr/bin/python3
"""Makes the packaging icons in config/icons from the application artwork.

    packaging/make-icons.py [--check]

The artwork is pages/brand-icon.png (144 x 144 RGBA). Output, byte for byte
the same on every run (no time stamps, fixed compression):
  128x128.png, 128x128@2x.png (256 x 256), icon.icns (128 and 256 PNGs),
  icon.ico (32 from 32x32.png, 128 and 256 PNGs).
32x32.png is hand-made artwork and is only read. With --check nothing is
written; the exit status says whether the committed files are current and
every icon that config/identity.json lists exists.
Standard library only, so that it runs wherever the build does.
"""
import json
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ICONS = ROOT / "config" / "icons"
ARTWORK = ROOT / "pages" / "brand-icon.png"


def read_png_rgba(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 6 or interlace != 0:
                raise SystemExit(f"{path}: only 8-bit non-interlaced RGBA is read")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 0xFF
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xFF
            elif ftype == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append(line)
        prev = line
    return width, height, rows


def resize(width, height, rows, size):
    """Area-weighted resampling in premultiplied alpha (no dark fringes)."""
    def pixel(x, y):
        r, g, b, a = rows[y][x * 4:x * 4 + 4]
        return (r * a, g * a, b * a, a)

    out = []
    scale_x, scale_y = width / size, height / size
    for oy in range(size):
        y0, y1 = oy * scale_y, (oy + 1) * scale_y
        line = bytearray()
        for ox in range(size):
            x0, x1 = ox * scale_x, (ox + 1) * scale_x
            acc, total = [0.0, 0.0, 0.0, 0.0], 0.0
            for sy in range(int(y0), min(height, int(y1 + 0.999999))):
                wy = min(y1, sy + 1) - max(y0, sy)
                if wy <= 0:
                    continue
                for sx in range(int(x0), min(width, int(x1 + 0.999999))):
                    wx = min(x1, sx + 1) - max(x0, sx)
                    if wx <= 0:
                        continue
                    w = wx * wy
                    p = pixel(sx, sy)
                    for k in range(4):
                        acc[k] += p[k] * w
                    total += w
            a = acc[3] / total
            if a <= 0:
                line += b"\0\0\0\0"
                continue
            line += bytes(min(255, int(acc[k] / total / a + 0.5)) for k in range(3))
            line.append(min(255, int(a + 0.5)))
        out.append(line)
    return out


def png_bytes(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns_bytes(entries):
    # ic07: 128 x 128 PNG, ic08: 256 x 256 PNG.
    body = b"".join(kind + struct.pack(">I", len(png) + 8) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico_bytes(entries):
    # PNG-compressed entries; a size of 256 is written as 0.
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    table, blobs = b"", b""
    for size, png in entries:
        table += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        blobs += png
    return head + table + blobs


def main():
    check = "--check" in sys.argv[1:]
    w, h, rows = read_png_rgba(ARTWORK)
    png128 = png_bytes(128, resize(w, h, rows, 128))
    png256 = png_bytes(256, resize(w, h, rows, 256))
    png32 = (ICONS / "32x32.png").read_bytes()
    wanted = {
        "128x128.png": png128,
        "128x128@2x.png": png256,
        "icon.icns": icns_bytes([(b"ic07", png128), (b"ic08", png256)]),
        "icon.ico": ico_bytes([(32, png32), (128, png128), (256, png256)]),
    }
    stale = [n for n, b in wanted.items() if not (ICONS / n).exists() or (ICONS / n).read_bytes() != b]
    if check:
        for n in stale:
            print(f"config/icons/{n} is not current: run packaging/make-icons.py", file=sys.stderr)
        listed = json.loads((ROOT / "config" / "identity.json").read_text("utf-8"))["bundle_icons"]
        missing = [n for n in listed if not (ROOT / "config" / n).is_file()]
        for n in missing:
            print(f"config/{n} is listed by the identity but missing", file=sys.stderr)
        return 1 if stale or missing else 0
    for n in stale:
        (ICONS / n).write_bytes(wanted[n])
    return 0


if __name__ == "__main__":
    sys.exit(main())
