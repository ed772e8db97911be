#!/usr/bin/python3
"""The overlay's demo road and its faults.

    overlay_demo_test.py OVERLAY_DEMO BUILD_DIR

The demo (scripts/overlay_demo.py) must exit 0 with its transcript in
order, and each frame it wrote must be exactly the remote desktop as its
windows stood (their geometry as the demo's python3-xlib connection saw it,
in manifest.json): a black root, the guest's window, inside the visible part
of its video window the plugin's test pattern while the overlay is up
(grey where it is not), the covering window white where it covers; after
the close no overlay. The pixels are read with python3-pil.

Faults, each in a session of its own: the guest's channel dropped by the
host, or the guest killed (SIGKILL), ends the plugin's instance, its
context and every overlay of the renderer, and after the drop the guest's
window is grey again on the screen; "quit" with a live context ends the
client at once (no wait for the guest) with exit status 0, and under the
sanitizers nothing is reported (leaks included).
"""
import importlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageDraw

BLACK, WHITE = (0, 0, 0), (255, 255, 255)
TOP, GREY = (0x2A, 0x3B, 0x4C), (0x80, 0x80, 0x80)
# The demo plugin's bars, left to right, 40 pixels each, under a 16-row
# strip of black and white counter blocks.
BARS = [(0xE0, 0x20, 0x20), (0x20, 0xC0, 0x40), (0x20, 0x40, 0xE0), (0xE0, 0xE0, 0x20),
        (0x20, 0xD0, 0xD0), (0xD0, 0x20, 0xD0), (0xF0, 0x80, 0x10), (0x70, 0x20, 0xA0)]
STRIP = 16
OVERLAY_UP = {"placed", "moved", "covered", "restored"}

TRANSCRIPT = [
    r'^guest: KYXService_ServerInit\("OverlayDemo"\) -> channel 0x[0-9a-f]+$',
    r"^guest: KYXOverlayGuest_RegisterWindow\(0x[0-9a-f]+, user arguments 1\) -> 0: registered$",
    r"^overlay-demo: window 0x[0-9a-f]+ registered \(user arguments 1\): accepted$",
    r"^guest: overlay ready for window 0x[0-9a-f]+ \(response 0\)$",
    r"^overlay-demo: overlay 0x[0-9a-f]+ enabled",
    r"^renderer: overlay \d+ at \d+,\d+ 320x240, visible region of 1 rectangle",
    r'^demo: frame "placed": ',
    r'^demo: frame "moved": ',
    r'^demo: frame "covered": ',
    r'^demo: frame "minimised": ',
    r'^demo: frame "restored": ',
    r"^guest: window closed$",
    r"^overlay-demo: window 0x[0-9a-f]+ unregistered",
    r'^demo: frame "closed": ',
    r"^demo: kyx-overlay-guest exited with status 0$",
    r"^client: pcoip-client exited with status 0$",
    r"^demo: move to frame: overlay at the new place after [0-9.]+ ms, frame written after "
    r"[0-9.]+ ms$",
    r"^demo: OK, every process stopped$",
]
# Not in order: the guest's hello comes back from the plugin.
ANYWHERE = [
    r'^overlay-demo: user message from window 0x[0-9a-f]+: "hello from the guest", sent back: '
    r"code 0$",
    r'^guest: user message from the client for window 0x[0-9a-f]+: "hello from the guest"$',
]


def fail(text):
    raise AssertionError(text)


def expected_frame(size, record, overlay_up, video_colour, cover_under=False):
    """The picture without the counter strip (black there) and the strip's
    rectangle (None when no overlay is drawn). cover_under: the overlay is
    drawn over the covering window too."""
    image = Image.new("RGB", size, BLACK)
    draw = ImageDraw.Draw(image)
    top, video, cover = record["top"], record["video"], record["cover"]
    strip = None

    def fill(rect, colour):
        x, y, w, h = rect
        draw.rectangle([x, y, x + w - 1, y + h - 1], fill=colour)

    if top is not None:
        fill(top, TOP)
    if cover is not None and cover_under:
        fill(cover, WHITE)
    if video is not None:
        x, y, w, h = video
        if overlay_up:
            for i, colour in enumerate(BARS):
                fill((x + 40 * i, y + STRIP, 40, h - STRIP), colour)
            fill((x, y, w, STRIP), BLACK)
            strip = (x, y, w, STRIP)
        else:
            fill(video, video_colour)
    if cover is not None and not cover_under:
        fill(cover, WHITE)
    return image, strip


def inside(rect, px, py):
    return rect is not None and rect[0] <= px < rect[0] + rect[2] and rect[1] <= py < rect[1] + rect[3]


def check_frame(record, overlay_up, video_colour=GREY, cover_under=False):
    """Compares a written frame with the scene; the counter's bits (the
    strip) may be black or white, block by block. cover_under: the overlay
    is drawn over the covering window (its clip region was never cut)."""
    actual = Image.open(record["path"]).convert("RGB")
    expected, strip = expected_frame(actual.size, record, overlay_up, video_colour, cover_under)
    if cover_under:
        record = dict(record, cover=None)
    counter = 0
    if strip is not None:
        x0, y0, w, h = strip
        pixels = actual.load()
        for block in range(w // 10):
            colours = set()
            for px in range(x0 + 10 * block, x0 + 10 * block + 10):
                for py in range(y0, y0 + h):
                    if inside(record["cover"], px, py):
                        continue
                    colours.add(pixels[px, py])
                    pixels[px, py] = BLACK
            if len(colours) > 1 or not colours <= {BLACK, WHITE}:
                fail(f"{record['step']}: counter block {block} is {colours}")
            if colours == {WHITE} and block < 32:
                counter |= 1 << block
    box = ImageChops.difference(actual, expected).getbbox()
    if box is not None:
        px, py = next((x, y) for y in range(box[1], box[3]) for x in range(box[0], box[2])
                      if actual.getpixel((x, y)) != expected.getpixel((x, y)))
        fail(f"{record['step']}: the frame differs from the scene within {box}; at {px},{py} "
             f"{actual.getpixel((px, py))} where {expected.getpixel((px, py))} was expected "
             f"(windows: top {record['top']}, video {record['video']}, cover {record['cover']})")
    return counter


def check_demo(demo_script, build):
    with tempfile.TemporaryDirectory(prefix="kyx-overlay-demo-test-") as frames:
        result = subprocess.run(["/usr/bin/python3", demo_script, build, "--frames", frames],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=300)
        print(result.stdout)
        if result.returncode != 0:
            fail(f"the demo exited with {result.returncode}")
        lines = result.stdout.splitlines()
        # Each process's lines in their order; the processes' lines interleave
        # as they were read.
        for prefix in ("guest:", "overlay-demo:", ("demo:", "client:", "renderer:")):
            own = [line for line in lines if line.startswith(prefix)]
            position = 0
            for pattern in (p for p in TRANSCRIPT if re.sub(r"^\^", "", p).startswith(prefix)):
                while position < len(own) and not re.search(pattern, own[position]):
                    position += 1
                if position == len(own):
                    fail(f"no line (in order) matches {pattern}")
                position += 1
        for pattern in ANYWHERE:
            if not any(re.search(pattern, line) for line in lines):
                fail(f"no line matches {pattern}")
        manifest = json.load(open(os.path.join(frames, "manifest.json")))
        steps = [r["step"] for r in manifest["frames"]]
        if steps != ["placed", "moved", "covered", "minimised", "restored", "closed"]:
            fail(f"frames {steps}")
        by_step = {r["step"]: r for r in manifest["frames"]}
        if by_step["moved"]["video"][:2] == by_step["placed"]["video"][:2]:
            fail("the window did not move")
        if by_step["covered"]["cover"] is None or by_step["minimised"]["video"] is not None:
            fail("the scene was not set up: " + str(manifest))
        for record in manifest["frames"]:
            counter = check_frame(record, record["step"] in OVERLAY_UP)
            print(f"overlay_demo_test: frame {record['step']} matches the scene"
                  + (f" (frame counter {counter})" if record["step"] in OVERLAY_UP else ""))
        if check_frame(by_step["restored"], True) == 0:
            fail("the counter did not advance: no new frames reached the renderer")


def load_demo_module(demo_script):
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, os.path.dirname(demo_script))
    return importlib.import_module(os.path.splitext(os.path.basename(demo_script))[0])


def sanitizer_reports(demo):
    text = ""
    for name in ("client.err", "guest.err"):
        path = os.path.join(demo.work, name)
        if os.path.exists(path):
            text += open(path, errors="replace").read()
    return [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]


def placed_session(od, build, frames):
    demo = od.Demo(build, frames, quiet=True)
    demo.start()
    demo.guest_lines.expect(r"^guest: KYXOverlayGuest_EnableOverlay\(.*-> 0: enabled$")
    rect = demo.video_rect()
    demo.wait_overlays(lambda f: od.placed(f, rect), "the overlay placed")
    return demo


def expect_since(lines, since, pattern):
    """A line matching pattern among those read since line number `since`, or
    the next one that comes. A control command's wait for its answer passes
    over the lines before it, and pcoip-client's other threads may write
    theirs before the answer."""
    for line in lines.all[since:]:
        if re.search(pattern, line):
            return
    lines.expect(pattern)


def fault_drop_channel(od, build, frames):
    demo = placed_session(od, build, frames)
    try:
        names = [c.split(":")[0] for c in demo.control("channels").split()[1:]]
        ours = [n for n in names if "OverlayDemo" in n]
        if len(ours) != 1:
            fail(f"channels {names}")
        since = len(demo.client_lines.all)
        answer = demo.control(f"drop-channel {ours[0]}")
        if answer != f"dropped {ours[0]}":
            fail(answer)
        # The instance thread ends the instance as the channel goes, often
        # before the control thread answers.
        expect_since(demo.client_lines, since,
                     r"^overlay-demo: instance destroyed: context \d+ ended \(code 0\)")
        demo.wait_overlays(lambda f: f == [], "no overlay after the drop")
        demo.guest_lines.expect(r"^guest: channel disconnected$")
        if not demo.grey_again():
            fail("the guest's video window did not turn grey again after the drop")
        check_frame(demo.frame("dropped"), False)
        if demo.guest.poll() is not None:
            fail("the guest ended with its channel")
        demo.guest.send_signal(signal.SIGTERM)
        if demo.guest.wait(timeout=30) != 0:
            fail("the guest did not end cleanly")
        if demo.quit_client() != 0:
            fail("pcoip-client did not exit 0")
        reports = sanitizer_reports(demo)
        if reports:
            fail(f"sanitizer reports: {reports}")
        print("overlay_demo_test: drop-channel: instance, context and overlays ended; grey again")
    except BaseException:
        demo.dump_logs()
        raise
    finally:
        demo.stop()


def fault_kill_guest(od, build, frames):
    demo = placed_session(od, build, frames)
    try:
        demo.guest.kill()
        demo.guest.wait()
        demo.client_lines.expect(r"^overlay-demo: instance destroyed: context \d+ ended \(code 0\)")
        demo.wait_overlays(lambda f: f == [], "no overlay after the guest was killed")
        # The client serves the next guest.
        demo.start_guest()
        rect = demo.video_rect()
        demo.wait_overlays(lambda f: od.placed(f, rect), "the next guest's overlay")
        if demo.quit_client() != 0:
            fail("pcoip-client did not exit 0")
        reports = sanitizer_reports(demo)
        if reports:
            fail(f"sanitizer reports: {reports}")
        print("overlay_demo_test: guest killed: instance, context and overlays ended")
    except BaseException:
        demo.dump_logs()
        raise
    finally:
        demo.stop()


def fault_quit_live(od, build, frames):
    demo = placed_session(od, build, frames)
    try:
        asked = time.monotonic()
        status = demo.quit_client()
        took = time.monotonic() - asked
        if status != 0:
            fail(f"pcoip-client exited with {status}")
        lines = demo.client_lines.all
        if not any(re.search(r"^overlay-demo: instance destroyed: context \d+ ended \(code \d+\)",
                             line) for line in lines):
            fail("the instance was not destroyed on the way out")
        if lines[-1] != "pcoip-client: stopped":
            fail(f"last line {lines[-1]!r}")
        # Ending the host never waits for the guest's messages (that wait
        # alone would take ten seconds).
        if took > 9:
            fail(f"quit took {took:.1f} s")
        demo.guest.send_signal(signal.SIGTERM)
        if demo.guest.wait(timeout=30) != 0:
            fail("the guest did not end cleanly")
        reports = sanitizer_reports(demo)
        if reports:
            fail(f"sanitizer reports: {reports}")
        print(f"overlay_demo_test: quit with a live context: exited 0 after {took:.2f} s")
    except BaseException:
        demo.dump_logs()
        raise
    finally:
        demo.stop()


def case_rejected(od, build, frames):
    """A window the plugin refuses: the guest hears the plugin's response and
    the renderer keeps no overlay."""
    demo = od.Demo(build, frames, guest_args=["--reject"], quiet=True)
    try:
        demo.start()
        demo.client_lines.expect(r"^overlay-demo: window 0x[0-9a-f]+ registered \(user arguments "
                                 r"2\): rejected with response 5$")
        demo.guest_lines.expect(r"^guest: overlay rejected for window 0x[0-9a-f]+ \(reason 5\)$")
        if demo.overlays() != []:
            fail("the renderer kept an overlay of a rejected window")
        if demo.quit_client() != 0:
            fail("pcoip-client did not exit 0")
        print("overlay_demo_test: a rejected window: response 5 heard, no overlay")
    except BaseException:
        demo.dump_logs()
        raise
    finally:
        demo.stop()


def log_has(demo, text, timeout=20):
    end = time.monotonic() + timeout
    folder = os.path.join(demo.work, "logs")
    while time.monotonic() < end:
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), errors="replace") as f:
                if text in f.read():
                    return True
        time.sleep(0.05)
    return False


def fault_refused_clip(od, build, frames):
    """The renderer refusing SetClipRegion: the overlay stays as it was (not
    cut by a window that covers it now) until the next change after the
    refusal ends."""
    demo = placed_session(od, build, frames)
    try:
        before = demo.overlays()
        if demo.control("overlay refuse SetClipRegion") != "refusing SetClipRegion":
            fail("the refusal was not taken")
        rect = demo.video_rect()
        demo.add_cover(rect[0] + rect[2] // 2, rect[1] + 60, 400, 300)
        if not log_has(demo, "SetClipRegion() failed for overlay"):
            fail("no log line of the refused SetClipRegion")
        after = demo.overlays()
        keep = ("x", "y", "width", "height", "shown", "clip", "layer", "key", "mode")
        if [{k: o[k] for k in keep} for o in after] != [{k: o[k] for k in keep} for o in before]:
            fail(f"the overlay changed: {before} -> {after}")
        check_frame(demo.frame("refused"), True, cover_under=True)
        if demo.control("overlay refuse none") != "refusing nothing":
            fail("the refusal did not end")
        demo.cover.configure(x=rect[0] + rect[2] // 2 + 10)
        demo.x.sync()
        demo.wait_overlays(lambda f: len(f) == 1 and f[0]["clip"] == 2,
                           "the clip region once the refusal ended")
        check_frame(demo.frame("accepted"), True)
        if demo.quit_client() != 0:
            fail("pcoip-client did not exit 0")
        print("overlay_demo_test: SetClipRegion refused: the overlay stayed as it was")
    except BaseException:
        demo.dump_logs()
        raise
    finally:
        demo.stop()


def main():
    demo_script, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    od = load_demo_module(demo_script)
    check_demo(demo_script, build)
    for case in (case_rejected, fault_refused_clip, fault_drop_channel, fault_kill_guest, fault_quit_live):
        with tempfile.TemporaryDirectory(prefix="kyx-overlay-fault-") as frames:
            try:
                case(od, build, frames)
            except (od.Failure, AssertionError) as e:
                print(f"overlay_demo_test: {case.__name__}: {e}")
                return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"overlay_demo_test: {e}")
        sys.exit(1)
