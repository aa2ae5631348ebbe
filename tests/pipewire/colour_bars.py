"""The colour-bar picture the colour tests feed into the camera, and the check.

A 1920x1080 RGB picture (the camera's size, so orvik-feed neither scales nor
adds bars): twelve square patches of 360x360 in a 4x3 grid inside the centre
1440x1080 (which the 640x480 modes show), on a dark grey ground. Eight 75 %
colour bars (white, yellow, cyan, green, magenta, red, blue, black), then
four greys. A client's frame is read back by averaging the middle third of
each patch, far from the edges where 4:2:0 chroma and scaling blur: every
channel must be within 4 of what was fed, and a grey must stay grey (its
channels within 2 of each other: the clients' own rounding).
"""
import struct
import zlib

WIDTH, HEIGHT = 1920, 1080
CELL = 360
LEFT = (WIDTH - 4 * CELL) // 2
GROUND = (48, 48, 48)
TOLERANCE = 4
GREY_TINT = 2  # a grey's channels at most this far apart (decoders round)

PATCHES = [
    ("white75", (191, 191, 191)), ("yellow", (191, 191, 0)), ("cyan", (0, 191, 191)),
    ("green", (0, 191, 0)), ("magenta", (191, 0, 191)), ("red", (191, 0, 0)),
    ("blue", (0, 0, 191)), ("black", (0, 0, 0)), ("white", (255, 255, 255)),
    ("grey128", (128, 128, 128)), ("grey64", (64, 64, 64)), ("grey32", (32, 32, 32)),
]


def write_png(path):
    """The picture as an 8-bit RGB PNG."""
    rows = []
    for band in range(3):
        line = bytearray(bytes(GROUND) * LEFT)
        for column in range(4):
            line += bytes(PATCHES[band * 4 + column][1]) * CELL
        line += bytes(GROUND) * (WIDTH - LEFT - 4 * CELL)
        rows += [b"\0" + bytes(line)] * CELL

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def crop_for(width, height):
    """The part of the camera's picture a mode of width x height shows: its
    centre cut to the mode's aspect (as the node cuts it)."""
    x, y, w, h = 0, 0, WIDTH, HEIGHT
    if HEIGHT * width < WIDTH * height:
        w = HEIGHT * width // height // 2 * 2
        x = (WIDTH - w) // 4 * 2
    elif WIDTH * height < HEIGHT * width:
        h = WIDTH * height // width // 2 * 2
        y = (HEIGHT - h) // 4 * 2
    return x, y, w, h


def sample_rects(width, height):
    """Where each patch's middle third lies in a frame of width x height:
    [x, y, w, h] in that frame's pixels, in PATCHES' order."""
    cx, cy, cw, ch = crop_for(width, height)
    scale_x, scale_y = width / cw, height / ch
    rects = []
    for index in range(len(PATCHES)):
        left = LEFT + (index % 4) * CELL + CELL // 3 - cx
        top = (index // 4) * CELL + CELL // 3 - cy
        rects.append([round(left * scale_x), round(top * scale_y),
                      round(CELL // 3 * scale_x), round(CELL // 3 * scale_y)])
    return rects


def measure_rgb(data, width, height, rects=None):
    """Each patch's mean colour in a packed RGB frame."""
    means = []
    for x, y, w, h in rects or sample_rects(width, height):
        sums = [0, 0, 0]
        for row in range(y, y + h):
            start = (row * width + x) * 3
            line = data[start:start + w * 3]
            for c in range(3):
                sums[c] += sum(line[c::3])
        means.append([round(v / (w * h)) for v in sums])
    return means


def faults(measured):
    """What is wrong with a client's patches: [] when all are within reach."""
    wrong = []
    for (name, fed), got in zip(PATCHES, measured):
        off = max(abs(a - b) for a, b in zip(fed, got))
        grey = fed[0] == fed[1] == fed[2]
        if off > TOLERANCE or (grey and max(got) - min(got) > GREY_TINT):
            wrong.append(f"{name} {fed} came back as {tuple(got)}")
    if len(measured) != len(PATCHES):
        wrong.append(f"{len(measured)} patches measured, not {len(PATCHES)}")
    return wrong


def table_row(client, mode, measured):
    """One line of the colour table: the client, its mode, each patch got."""
    return f"{client:<10} {mode:<20} " + " ".join(
        f"{name}={','.join(str(v) for v in got)}" for (name, _), got in zip(PATCHES, measured))


def looks_like_bars(measured):
    """Whether a frame shows the bars at all (not the placeholder or the
    pattern): the green and the red patch are far apart."""
    if len(measured) != len(PATCHES):
        return False
    green, red = measured[3], measured[5]
    return green[1] - green[0] > 100 and red[0] - red[1] > 100
