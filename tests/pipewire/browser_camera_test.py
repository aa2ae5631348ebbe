#!/usr/bin/env python3
"""The camera in a real browser, the way a person's video call reads it.

    browser_camera_test.py BUILD_DIR SOURCE_DIR chromium|firefox

The headless browser opens the camera through the camera portal
(org.freedesktop.portal.Camera) in a private desktop session
(desktop_session.py) with the camera extension from the build, on a page
served from 127.0.0.1 only (browser_camera.html) that reports what it sees.
Checked, in order:
  - the page lists "Quorvane" and gets a 1280x720 track (exact) served by
    the node's 720p mode: the frames are 1280x720 and the camera says it
    streams 1280x720 (the browser did not scale);
  - the grey placeholder, then the moving test pattern (orvik-feed --pattern);
  - the colour bars (orvik-feed --input, colour_bars.py): every patch within
    4 per channel of what was fed, greys grey;
  - the colour bars in every other mode a page can ask for (each size at
    each frame rate). Chromium: the page closes the track and opens the
    next. Firefox ESR 153 crashes in libpipewire's thread when a page
    reopens the camera in another mode, so each mode gets a Firefox of its
    own;
  - Chromium only: with GStreamer holding NV12 1920x1080, the page asks for
    1280x720 and is served 1920x1080 (PipeWire's one format per node), and
    the camera's log names Chromium, what it asked for and what it got,
    once; alone again, the page gets 1280x720;
  - Chromium only: the camera ends (the track ends, devicechange comes
    without Quorvane) and starts again (devicechange with Quorvane, and the
    page's new track gets frames). (Firefox crashed now and then when a
    capture was released.)
Prints the colour table (browser, mode, each patch). Exits 77 (skipped)
only when the browser is not installed; 0 when all holds.
"""
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import colour_bars  # noqa: E402
from desktop_session import (NODE_NAME, SKIP, Failure, Page, Reports, Session,  # noqa: E402
                             node_present, start_desktop, wait_for)

BUILD, SOURCE, BROWSER = sys.argv[1], sys.argv[2], sys.argv[3]
PAGE = os.path.join(SOURCE, "tests/pipewire/browser_camera.html")
CAMERA = os.path.join(BUILD, "camera-extension/QuorvaneOrvikCamera")
FEED = os.path.join(BUILD, "tools/feed/orvik-feed")
GREY = 130  # the placeholder (luma 128, limited range) in RGB
STREAMS = re.compile(r"streams (\S+ (\d+)x(\d+) (\d+)/(\d+)) \(")
# The modes a page can ask for, past the first: every size at each frame
# rate the node offers.
OTHER_MODES = [(1280, 720, 15), (1920, 1080, 30), (1920, 1080, 15), (640, 480, 30),
               (640, 480, 15)]
PROGRAMS = {"chromium": "chromium", "firefox": "firefox-esr"}
# Firefox: cameras through PipeWire (the portal), no permission prompt, and
# nothing of a first run (no default-browser check, no pages of its own).
FIREFOX_PREFS = {
    "media.webrtc.camera.allow-pipewire": True,
    "media.navigator.permission.disabled": True,
    "media.autoplay.default": 0,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
}


def is_grey(frame):
    return all(abs(c - GREY) <= 4 for c in frame["mean"])


def start_browser(s, url, run=0):
    if BROWSER == "chromium":
        return s.start("browser", [
            "chromium", "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
            "--user-data-dir=" + s.path("chromium-profile"), "--use-fake-ui-for-media-stream",
            "--enable-features=WebRtcPipeWireCamera", url])
    profile = s.path(f"firefox-profile-{run}")
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for key, value in FIREFOX_PREFS.items():
            text = ("true" if value else "false") if isinstance(value, bool) else \
                (str(value) if isinstance(value, int) else f'"{value}"')
            f.write(f'user_pref("{key}", {text});\n')
    return s.start("browser", ["firefox-esr", "-headless", "--no-remote", "--profile", profile,
                               url])


def retries(page):
    """How often the page had to call getUserMedia again, in words."""
    count = sum(1 for r in page.seen if r.get("event") == "retry")
    return f" (getUserMedia tried again {count} times)" if count else ""


def streamed_mode(s):
    """The camera's last "streams MODE" line: (text, width, height)."""
    found = STREAMS.findall(s.log("camera"))
    if not found:
        raise Failure("the camera does not say which mode it streams:\n" + s.log("camera"))
    text, width, height = found[-1][:3]
    return text, int(width), int(height)


def colour_bars_in(s, page, width, height, rows, wrong):
    """Waits for the bars in frames of width x height and checks a later one."""
    page.command({"rects": colour_bars.sample_rects(width, height)})

    def bars(r):
        return (r["event"] == "frame" and (r["width"], r["height"]) == (width, height) and
                colour_bars.looks_like_bars(r.get("patches", [])))
    page.next(f"the colour bars at {width}x{height}", bars)
    frame = page.next(f"the colour bars at {width}x{height} again", bars)
    mode, mode_width, mode_height = streamed_mode(s)
    if (mode_width, mode_height) != (width, height):
        raise Failure(f"{width}x{height} frames from the camera's {mode} mode: "
                      "the browser scaled")
    rows.append(colour_bars.table_row(BROWSER, mode, frame["patches"]))
    wrong.extend(f"{mode}: {fault}" for fault in colour_bars.faults(frame["patches"]))


def main():
    program = PROGRAMS.get(BROWSER)
    if program is None:
        print(f"usage: browser_camera_test.py BUILD_DIR SOURCE_DIR {'|'.join(PROGRAMS)}")
        return 2
    if not any(os.access(os.path.join(d, program), os.X_OK)
               for d in os.environ.get("PATH", "").split(os.pathsep)):
        print(f"SKIPPED: {program} is not installed (Debian package {program}, installed by "
              "scripts/setup.sh from scripts/packages-pipewire.txt)")
        return SKIP
    s = Session()
    server = Reports(PAGE)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = Page(server)
    rows, wrong = [], []
    try:
        start_desktop(s)
        camera = s.start("camera", [CAMERA])
        wait_for("the camera node", lambda: node_present(s))
        browser = start_browser(s, server.url("?w=1280&h=720"))

        # The 720p track, served by the 720p mode.
        track = page.next("a track", lambda r: r["event"] == "track")
        settings = track["settings"]
        if (settings.get("width"), settings.get("height")) != (1280, 720):
            raise Failure(f"the track is not 1280x720: {settings}")
        devices = page.next("the devices", lambda r: r["event"] == "devices")
        if not any("Quorvane" in label for label in devices["labels"]):
            raise Failure(f"Quorvane is not listed: {devices['labels']}")
        grey = page.next("the grey placeholder", lambda r: r["event"] == "frame" and is_grey(r))
        if (grey["width"], grey["height"]) != (1280, 720):
            raise Failure(f"frames of {grey['width']}x{grey['height']}, not 1280x720")
        if streamed_mode(s)[1:] != (1280, 720):
            raise Failure("the camera does not stream its 720p mode:\n" + s.log("camera"))

        # The moving pattern.
        feed = s.start("feed", [FEED, "--pattern"])
        first = page.next("the test pattern", lambda r: r["event"] == "frame" and not is_grey(r))
        page.next("the pattern moving",
                  lambda r: r["event"] == "frame" and not is_grey(r) and
                  r["signature"] != first["signature"])
        s.end(feed)

        # The colour bars, in this mode and (Chromium) every other one.
        picture = s.path("patches.png")
        colour_bars.write_png(picture)
        feed = s.start("bars", [FEED, "--input", picture])
        colour_bars_in(s, page, 1280, 720, rows, wrong)
        for run, (width, height, fps) in enumerate(OTHER_MODES, 1):
            if BROWSER == "chromium":
                page.command({"open": {"width": width, "height": height, "fps": fps},
                              "rects": colour_bars.sample_rects(width, height)})
            else:
                s.end(browser)
                browser = start_browser(s, server.url(f"?w={width}&h={height}&fps={fps}"), run)
            page.next(f"a {width}x{height} track at {fps} fps", lambda r: r["event"] == "track")
            colour_bars_in(s, page, width, height, rows, wrong)
        if BROWSER == "chromium":
            page.command({"open": {"width": 1280, "height": 720}})
            page.next("the 720p track again", lambda r: r["event"] == "track")
        s.end(feed)
        print("\n".join(rows))
        if wrong:
            raise Failure(f"colours off by more than {colour_bars.TOLERANCE}:\n  " +
                          "\n  ".join(wrong))
        if BROWSER != "chromium":
            print("OK: listed, 1280x720 from the 720p mode, grey, moving, colour bars right in "
                  f"{len(rows)} modes{retries(page)}")
            return 0

        # Another consumer holds 1080p: the page's 720p track gets 1080p
        # frames, and the camera's log says so once.
        if "asked for" in s.log("camera"):
            raise Failure("the camera's log says a consumer that got its own mode did not:\n" +
                          s.log("camera"))
        page.command({"close": True})
        page.next("the track closed", lambda r: r["event"] == "closed")
        before = len(s.log("camera"))
        gst = s.start("gst", ["gst-launch-1.0", "pipewiresrc", f"target-object={NODE_NAME}", "!",
                              "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"])
        wait_for("GStreamer streaming NV12 1920x1080",
                 lambda: "streams NV12 1920x1080" in s.log("camera")[before:])
        page.command({"open": {"width": 1280, "height": 720}})
        page.next("a track while GStreamer holds 1080p", lambda r: r["event"] == "track")
        page.next("1920x1080 frames",
                  lambda r: r["event"] == "frame" and (r["width"], r["height"]) == (1920, 1080))
        told = "asked for NV12 1280x720 30/1 and is served NV12 1920x1080 30/1"
        line = wait_for("the camera's log to name the consumer served another mode",
                        lambda: next((l for l in s.log("camera")[before:].splitlines()
                                      if told in l), None))
        if '"chromium"' not in line or s.log("camera")[before:].count("asked for") != 1:
            raise Failure("the camera's log does not name Chromium once:\n" +
                          s.log("camera")[before:])
        s.end(gst)
        page.command({"close": True})
        page.next("the track closed", lambda r: r["event"] == "closed")
        page.command({"open": {"width": 1280, "height": 720}})
        page.next("the 720p track alone", lambda r: r["event"] == "track")
        page.next("1280x720 frames again",
                  lambda r: r["event"] == "frame" and (r["width"], r["height"]) == (1280, 720))

        # The camera goes: the track ends, the list changes.
        s.end(camera)
        page.all_of({
            "the track ended": lambda r: r["event"] == "ended",
            "devicechange": lambda r: r["event"] == "devicechange",
            "a device list without Quorvane":
                lambda r: r["event"] == "devices" and
                not any("Quorvane" in label for label in r["labels"]),
        })

        # It comes back: listed again, and the page opens it again.
        camera = s.start("camera-again", [CAMERA])
        page.all_of({
            "devicechange": lambda r: r["event"] == "devicechange",
            "a device list with Quorvane":
                lambda r: r["event"] == "devices" and
                any("Quorvane" in label for label in r["labels"]),
            "the track opened again": lambda r: r["event"] == "track",
        })
        again = page.next("a frame on the new track", lambda r: r["event"] == "frame")
        if (again["width"], again["height"]) != (1280, 720):
            raise Failure(f"the new track's frames are {again['width']}x{again['height']}")
        print("OK: listed, 1280x720 from the 720p mode, grey, moving, colour bars right in "
              f"{len(rows)} modes, ended and back{retries(page)}")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as error:
        print(f"FAILED: {error}")
        for name in ("camera", "camera-again", "portal", "wireplumber", "browser"):
            text = s.log(name)
            if text:
                print(f"--- {name} (last lines)\n" + "\n".join(text.splitlines()[-25:]))
        return 1
    finally:
        server.shutdown()
        s.close()


if __name__ == "__main__":
    sys.exit(main())
