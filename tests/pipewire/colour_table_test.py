#!/usr/bin/env python3
"""The camera's colours as desktop programs see them.

    colour_table_test.py BUILD_DIR

In a private PipeWire session, orvik-feed feeds the colour bars
(colour_bars.py) into the camera extension from the build, and two clients
read them back as RGB:
  - ffmpeg through pw-v4l2 (its own first choice of mode), converting to RGB
    the way ffmpeg does;
  - GStreamer's pipewiresrc in every mode the node offers, converted by
    videoconvert, with the caps naming BT.601 (GStreamer's pipewiresrc
    passes no colour description on, and videoconvert takes frames above
    576 lines as BT.709 unless told). It converts to 16-bit RGB: its 8-bit
    RGB fast path is 2 to 5 darker everywhere, greys included (its own
    rounding, whatever the source).
Every patch must come back within 4 per channel of what was fed, greys
grey. Prints the table (client, mode, each patch's colour) either way.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import colour_bars  # noqa: E402
from desktop_session import (NODE_NAME, Failure, Session, node_present, start_desktop,  # noqa: E402
                             wait_for)

BUILD = sys.argv[1]
CAMERA = os.path.join(BUILD, "camera-extension/QuorvaneOrvikCamera")
FEED = os.path.join(BUILD, "tools/feed/orvik-feed")
CLIENT_SECONDS = 20
FRAMES = 4  # the last is measured
STREAMS = re.compile(r"streams (\S+ (\d+)x(\d+) \d+/\d+) \(")


def node_modes(s):
    out = s.run([sys.executable, os.path.join(os.path.dirname(__file__), "pw_node.py"),
                 NODE_NAME]).stdout
    for line in out.splitlines():
        if line.startswith("modes="):
            return [m.split() for m in line[len("modes="):].split(";")]
    raise Failure("the node lists no modes:\n" + out)


def last_frame(path, width, height, pixel_bytes=3):
    size = width * height * pixel_bytes
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < size:
        raise Failure(f"{path}: {len(data)} bytes, not one {width}x{height} RGB frame")
    return data[len(data) // size * size - size:len(data) // size * size]


def read_ffmpeg(s):
    out = s.path("ffmpeg.rgb")
    r = s.run(["pw-v4l2", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "v4l2",
               "-i", "/dev/video0", "-frames:v", str(FRAMES), "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-y", out], CLIENT_SECONDS)
    if r.returncode != 0:
        raise Failure(f"pw-v4l2 ffmpeg failed ({r.returncode}): {r.stdout}{r.stderr}")
    streamed = STREAMS.findall(s.log("camera"))
    if not streamed:
        raise Failure("the camera does not say which mode ffmpeg got")
    mode, width, height = streamed[-1][0], int(streamed[-1][1]), int(streamed[-1][2])
    return mode, colour_bars.measure_rgb(last_frame(out, width, height), width, height)


def read_gstreamer(s, mode):
    fmt, size, rate = mode
    width, height = (int(v) for v in size.split("x"))
    out = s.path("gst.rgb")
    caps = (f"video/x-raw,format={fmt},width={width},height={height},framerate={rate},"
            "colorimetry=bt601")
    r = s.run(["gst-launch-1.0", "-q", "pipewiresrc", f"target-object={NODE_NAME}",
               f"num-buffers={FRAMES}", "!", caps, "!", "videoconvert", "!",
               "video/x-raw,format=RGBA64_LE", "!", "filesink", f"location={out}"],
              CLIENT_SECONDS)
    if r.returncode != 0:
        raise Failure(f"gst-launch-1.0 for {' '.join(mode)} failed ({r.returncode}): "
                      f"{r.stdout}{r.stderr}")
    wide = last_frame(out, width, height, 8)
    rgb = bytearray(width * height * 3)
    for c in range(3):  # each channel's high byte
        rgb[c::3] = wide[2 * c + 1::8]
    return colour_bars.measure_rgb(bytes(rgb), width, height)


def main():
    s = Session()
    rows, wrong = [], []
    try:
        start_desktop(s)
        s.start("camera", [CAMERA])
        wait_for("the camera node", lambda: node_present(s))
        picture = s.path("patches.png")
        colour_bars.write_png(picture)
        s.start("feed", [FEED, "--input", picture])

        def record(client, mode, measured):
            rows.append(colour_bars.table_row(client, mode, measured))
            wrong.extend(f"{client} {mode}: {fault}" for fault in colour_bars.faults(measured))

        # ffmpeg first: a V4L2 program through pw-v4l2 on a node that
        # streamed before may get the earlier consumer's mode.
        mode, measured = wait_for("ffmpeg to see the bars", lambda: (
            lambda r: r if colour_bars.looks_like_bars(r[1]) else None)(read_ffmpeg(s)))
        record("ffmpeg", mode, measured)
        for m in node_modes(s):
            record("gstreamer", " ".join(m), read_gstreamer(s, m))
        print("\n".join(rows))
        if wrong:
            print("FAILED: colours off by more than "
                  f"{colour_bars.TOLERANCE}:\n  " + "\n  ".join(wrong))
            return 1
        print(f"OK: {len(rows)} client modes, every patch within {colour_bars.TOLERANCE}")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as error:
        print("\n".join(rows))
        print(f"FAILED: {error}")
        for name in ("camera", "feed"):
            text = s.log(name)
            if text:
                print(f"--- {name} (last lines)\n" + "\n".join(text.splitlines()[-25:]))
        return 1
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
