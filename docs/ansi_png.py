#!/usr/bin/env python3
"""Turn a terminal capture (tmux capture-pane -e: text with SGR colours) into
a PNG, drawing each cell as 8 x 16 pixels. Block elements (U+2580-U+259F),
which the terminal monitor draws with, are drawn exactly; spaces show the
background; any other character is drawn as a box in its foreground colour.

    ansi_png.py CAPTURE.txt OUT.png [COLS ROWS]
"""
import re
import struct
import sys
import zlib

CW, CH = 8, 16

# xterm's 16 colours, then the 6x6x6 cube and the grey ramp.
BASE16 = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205),
          (0, 205, 205), (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0),
          (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def palette(i):
    if i < 16:
        return BASE16[i]
    if i < 232:
        i -= 16
        v = lambda k: 0 if k == 0 else 55 + 40 * k
        return (v(i // 36), v(i // 6 % 6), v(i % 6))
    g = 8 + 10 * (i - 232)
    return (g, g, g)


def block_mask(ch):
    """Which of a cell's pixels show the foreground, as a function (x, y)."""
    c = ord(ch)
    if c == 0x2580:
        return lambda x, y: y < CH // 2
    if 0x2581 <= c <= 0x2588:  # lower eighths to full block
        n = c - 0x2580
        return lambda x, y: y >= CH - CH * n // 8
    if 0x2589 <= c <= 0x258F:  # left seven eighths down to one eighth
        n = 8 - (c - 0x2588)
        return lambda x, y: x < CW * n // 8
    if c == 0x2590:
        return lambda x, y: x >= CW // 2
    if c in (0x2591, 0x2592, 0x2593):  # shades: a dither of 1/4, 1/2, 3/4
        level = c - 0x2590
        return lambda x, y: ((x + 2 * (y % 2)) % 4) < level
    if c == 0x2594:
        return lambda x, y: y < CH // 8
    if c == 0x2595:
        return lambda x, y: x >= CW - CW // 8
    quadrants = {  # upper left, upper right, lower left, lower right
        0x2596: (0, 0, 1, 0), 0x2597: (0, 0, 0, 1), 0x2598: (1, 0, 0, 0), 0x2599: (1, 0, 1, 1),
        0x259A: (1, 0, 0, 1), 0x259B: (1, 1, 1, 0), 0x259C: (1, 1, 0, 1), 0x259D: (0, 1, 0, 0),
        0x259E: (0, 1, 1, 0), 0x259F: (0, 1, 1, 1)}
    if c in quadrants:
        q = quadrants[c]
        return lambda x, y: q[(2 if y >= CH // 2 else 0) + (1 if x >= CW // 2 else 0)] == 1
    if ch == ' ':
        return lambda x, y: False
    return lambda x, y: 1 <= x < CW - 1 and 3 <= y < CH - 3


def parse(text, cols, rows):
    default_fg, default_bg = (229, 229, 229), (0, 0, 0)
    cells = [[(' ', default_fg, default_bg) for _ in range(cols)] for _ in range(rows)]
    fg, bg = default_fg, default_bg
    for r, line in enumerate(text.split('\n')[:rows]):
        c = 0
        for m in re.finditer(r'\x1b\[([0-9;]*)m|(.)', line):
            if m.group(1) is not None:
                p = [int(v) if v else 0 for v in m.group(1).split(';')]
                i = 0
                while i < len(p):
                    v = p[i]
                    if v == 0:
                        fg, bg = default_fg, default_bg
                    elif v in (38, 48) and i + 1 < len(p) and p[i + 1] == 2 and i + 4 < len(p):
                        colour = tuple(p[i + 2:i + 5])
                        fg, bg = (colour, bg) if v == 38 else (fg, colour)
                        i += 4
                    elif v in (38, 48) and i + 2 < len(p) and p[i + 1] == 5:
                        colour = palette(p[i + 2])
                        fg, bg = (colour, bg) if v == 38 else (fg, colour)
                        i += 2
                    elif 30 <= v <= 37:
                        fg = BASE16[v - 30]
                    elif 40 <= v <= 47:
                        bg = BASE16[v - 40]
                    elif v == 39:
                        fg = default_fg
                    elif v == 49:
                        bg = default_bg
                    i += 1
            elif c < cols:
                cells[r][c] = (m.group(2), fg, bg)
                c += 1
    return cells


def write_png(path, width, height, rows):
    raw = b''.join(b'\x00' + bytes(row) for row in rows)
    chunk = lambda kind, data: (struct.pack('>I', len(data)) + kind + data +
                                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n')
        f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        f.write(chunk(b'IEND', b''))


def main():
    text = open(sys.argv[1], encoding='utf-8', errors='replace').read()
    cols = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    rows = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    cells = parse(text, cols, rows)
    out = []
    for r in range(rows):
        lines = [bytearray() for _ in range(CH)]
        for ch, fg, bg in cells[r]:
            mask = block_mask(ch)
            for y in range(CH):
                for x in range(CW):
                    lines[y].extend(fg if mask(x, y) else bg)
        out.extend(lines)
    write_png(sys.argv[2], cols * CW, rows * CH, out)


if __name__ == '__main__':
    main()
