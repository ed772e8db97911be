#!/usr/bin/python3
"""The overlay's demo road, without set-up (scripts/demo overlay runs it).

    overlay_demo.py [BUILD_DIR] [--frames DIR]        (default: build)

One remote session on this machine: an Xvfb display is the remote desktop;
pcoip-client runs the overlay renderer (--overlay-host) over it and loads
libkyxService.so, which loads the overlay demo plugin; kyx-overlay-guest,
an application in the remote desktop, registers its video window. This
program then plays a user and a window manager on the display (through
python3-xlib, as a process of its own): it moves the guest's window, half
covers it with a window of its own, minimises, restores and closes it, and
after each step has the renderer write the frame of the remote desktop
with the overlays drawn over it (PNG). Frames and manifest.json (the
windows' geometry at each frame, as this program's X connection saw it)
are kept in the frames folder; the registry, session folder and logs are
removed at the end unless KYX_DEMO_KEEP is set.

Environment: KYX_DEMO_LOG_LEVEL (the service's log level), KYX_DEMO_KEEP,
KYX_DEMO_CLIENT_PRELOAD (LD_PRELOAD of pcoip-client; sanitizer builds).
Everything started is stopped by its pid; the exit code is 0 only when
every step worked.
"""
import json
import os
import queue
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display
from Xlib.protocol import event

TOKEN = "OverlayDemo"
VIDEO_SIZE = (320, 240)
WAIT = 20.0


class Failure(Exception):
    pass


_print_lock = threading.Lock()


def say(line):
    """One whole line on standard output (the readers print from threads)."""
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Lines:
    """Lines of a child's standard output, read by a thread of its own."""

    def __init__(self, stream, prefix, echo):
        self.queue = queue.Queue()
        self.all = []
        self.prefix = prefix
        self.echo = echo
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            self.all.append(line)
            if self.echo(line):
                say(line)
            self.queue.put(line)
        self.queue.put(None)

    def expect(self, pattern, timeout=WAIT):
        """The first line from now on that matches."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure(f"no line matching {pattern!r} from {self.prefix}")
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure(f"{self.prefix} ended before a line matching {pattern!r}")
            match = re.search(pattern, line)
            if match:
                return match


def parse_overlays(reply):
    """The renderer's "overlays N id=..." answer as a list of dicts."""
    found = []
    for m in re.finditer(r"id=(\d+) (-?\d+),(-?\d+) (\d+)x(\d+) layer=(-?\d+) shown=(\d) "
                         r"key=0x([0-9a-f]+) mode=(-?\d+) images=(\d+) clip=(-?\d+)", reply):
        found.append({
            "id": int(m[1]), "x": int(m[2]), "y": int(m[3]), "width": int(m[4]),
            "height": int(m[5]), "layer": int(m[6]), "shown": int(m[7]),
            "key": int(m[8], 16), "mode": int(m[9]), "images": int(m[10]), "clip": int(m[11]),
        })
    return found


class Demo:
    """The session's processes and the display, started and stopped."""

    def __init__(self, build, frames, guest_args=(), quiet=False):
        self.build = os.path.abspath(build)
        self.frames = frames
        self.guest_args = list(guest_args)
        self.quiet = quiet
        self.client = self.guest = self.xvfb = None
        self.client_lines = self.guest_lines = None
        self.x = None
        self.manifest = []
        self.work = None
        self.cover = None
        self.top = self.video = 0

    def say(self, text):
        if not self.quiet:
            say(text)

    def path(self, relative):
        path = os.path.join(self.build, relative)
        if not os.path.exists(path):
            raise Failure(f"{path} is missing; build first (scripts/setup)")
        return path

    # --- starting ----------------------------------------------------------

    def start(self):
        client = self.path("hosts/pcoip/pcoip-client")
        self.guest_program = self.path("hosts/plugins/overlay/kyx-overlay-guest")
        service = self.path("libkyxService.so")
        plugin = self.path("hosts/plugins/overlay/libkyxOverlayDemoPlugin.so")
        kyxreg = self.path("tools/kyxreg")
        self.path("hosts/pcoip/x64/libpcoip_vchan.so")
        self.work = tempfile.mkdtemp(prefix="kyx-overlay-demo-")
        os.chmod(self.work, 0o700)
        os.makedirs(self.frames, exist_ok=True)
        env = dict(os.environ)
        env["KYX_REGISTRY_MACHINE_ROOT"] = f"{self.work}/registry/machine"
        env["KYX_REGISTRY_USER_ROOT"] = f"{self.work}/registry/user"
        env["KYX_PCOIP_SESSION_DIR"] = f"{self.work}/session"
        env.setdefault("KYX_SESSION_ID", "1")
        for d in ("registry/machine", "registry/user", "session", "logs"):
            os.makedirs(f"{self.work}/{d}", mode=0o700)

        def reg(*args):
            subprocess.run([kyxreg, "--machine", "add", *args], env=env, check=True,
                           stdout=subprocess.DEVNULL)

        svc = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService"
        reg(svc, "logDirectory", "REG_SZ", f"{self.work}/logs")
        if os.environ.get("KYX_DEMO_LOG_LEVEL"):
            reg(svc, "logLevel", "REG_SZ", os.environ["KYX_DEMO_LOG_LEVEL"])
        reg(svc + "\\Plugins\\" + TOKEN, "Dll", "REG_SZ", plugin)
        reg("SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService", "dll", "REG_SZ", service)
        reg("SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\KYXOverlayHost\\kyxService", "dll", "REG_SZ",
            service)
        reg("Software\\Teradici\\PCoIP", "AgentDLL", "REG_SZ", f"{self.build}/hosts/pcoip/pcoip_agent")
        self.say(f"demo: registry store, session folder and logs in {self.work}")

        # The remote desktop: a display of its own, black root.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", "-nolock", "-br"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        end = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            raise Failure("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        env["DISPLAY"] = self.display
        self.env = env
        self.x = display.Display(self.display)
        self.say(f"demo: remote desktop on Xvfb display {self.display} (pid {self.xvfb.pid})")

        client_env = dict(env)
        if os.environ.get("KYX_DEMO_CLIENT_PRELOAD"):
            client_env["LD_PRELOAD"] = os.environ["KYX_DEMO_CLIENT_PRELOAD"]
            options = os.environ.get("ASAN_OPTIONS")
            client_env["ASAN_OPTIONS"] = (options + ":" if options else "") + \
                "verify_asan_link_order=0"
        self.client_err = open(f"{self.work}/client.err", "w")
        self.client = subprocess.Popen(
            [client, "--overlay-host", "--desktop-display", self.display], env=client_env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.client_err, text=True,
            bufsize=1)
        self.client_lines = Lines(self.client.stdout, "pcoip-client",
                                  lambda line: not self.quiet and line.startswith("overlay-demo:"))
        self.client_lines.expect(r"^pcoip-client: ready$")
        self.say(f"client: pcoip-client --overlay-host (pid {self.client.pid}) loaded "
                 "libkyxService.so with the overlay demo plugin; session connected")
        self.start_guest()

    def start_guest(self):
        self.guest_err = open(f"{self.work}/guest.err", "w")
        self.guest = subprocess.Popen([self.guest_program, *self.guest_args], env=self.env,
                                      stdout=subprocess.PIPE, stderr=self.guest_err, text=True,
                                      bufsize=1)
        self.guest_lines = Lines(self.guest.stdout, "kyx-overlay-guest",
                                 lambda line: not self.quiet)
        m = self.guest_lines.expect(r"^guest: window 0x([0-9a-f]+) .* video window 0x([0-9a-f]+)")
        self.top, self.video = int(m[1], 16), int(m[2], 16)
        self.say(f"demo: kyx-overlay-guest started (pid {self.guest.pid})")

    # --- talking to the client ----------------------------------------------

    def control(self, line):
        """One control line to pcoip-client; its answer (without the prefix)."""
        self.client.stdin.write(line + "\n")
        self.client.stdin.flush()
        return self.client_lines.expect(r"^pcoip-client: (.*)$")[1]

    def overlays(self):
        return parse_overlays(self.control("overlay list"))

    def wait_overlays(self, check, what, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            found = self.overlays()
            if check(found):
                return found
            if time.monotonic() > end:
                raise Failure(f"the renderer never showed {what}: {found}")
            time.sleep(0.02)

    # --- the display, as a user and a window manager ------------------------

    def window(self, wid):
        return self.x.create_resource_object("window", wid)

    def geometry(self, wid):
        """(x, y, width, height) on the root, or None when not viewable."""
        try:
            w = self.window(wid)
            if w.get_attributes().map_state != X.IsViewable:
                return None
            g = w.get_geometry()
            t = w.translate_coords(self.x.screen().root, 0, 0)
            return [-t.x, -t.y, g.width, g.height]
        except Exception:  # the window is gone
            return None

    def video_rect(self):
        return self.geometry(self.video)

    def move(self, x, y):
        self.window(self.top).configure(x=x, y=y)
        self.x.sync()

    def set_wm_state(self, state):
        atom = self.x.intern_atom("WM_STATE")
        self.window(self.top).change_property(atom, atom, 32, [state, 0])

    def minimise(self):
        # What a window manager does: the state first, then the unmap.
        self.set_wm_state(3)
        self.window(self.top).unmap()
        self.x.sync()

    def restore(self):
        self.set_wm_state(1)
        self.window(self.top).map()
        self.x.sync()

    def add_cover(self, x, y, width, height):
        screen = self.x.screen()
        self.cover = screen.root.create_window(x, y, width, height, 0, screen.root_depth,
                                               X.InputOutput, X.CopyFromParent,
                                               background_pixel=screen.white_pixel)
        self.cover.map()
        self.x.sync()

    def remove_cover(self):
        if self.cover is not None:
            self.cover.destroy()
            self.cover = None
            self.x.sync()

    def close_window(self):
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        message = event.ClientMessage(window=self.window(self.top), client_type=protocols,
                                      data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        self.window(self.top).send_event(message)
        self.x.sync()

    def grey_again(self, timeout=WAIT):
        """True once the video window's middle pixel on the screen is grey."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.video_rect()
            if r is not None:
                image = self.x.screen().root.get_image(r[0] + r[2] // 2, r[1] + r[3] // 2, 1, 1,
                                                       X.ZPixmap, 0xFFFFFFFF)
                b, g, rd = image.data[0], image.data[1], image.data[2]
                if (rd, g, b) == (0x80, 0x80, 0x80):
                    return True
            time.sleep(0.05)
        return False

    # --- frames ----------------------------------------------------------------

    def frame(self, step):
        path = os.path.join(self.frames, f"{len(self.manifest) + 1}-{step}.png")
        answer = self.control(f"overlay frame {path}")
        if answer != f"frame {path}":
            raise Failure(f"frame {step}: {answer}")
        record = {
            "step": step, "path": path, "top": self.geometry(self.top),
            "video": self.video_rect(),
            "cover": self.geometry(self.cover.id) if self.cover is not None else None,
            "overlays": self.overlays(),
        }
        self.manifest.append(record)
        with open(os.path.join(self.frames, "manifest.json"), "w") as out:
            json.dump({"display": self.display, "frames": self.manifest}, out, indent=1)
        self.say(f"demo: frame \"{step}\": {path}")
        return record

    # --- stopping ---------------------------------------------------------------

    def quit_client(self, timeout=60):
        """quit, then the client's exit status."""
        self.client.stdin.write("quit\n")
        self.client.stdin.flush()
        self.client.stdin.close()
        try:
            status = self.client.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("pcoip-client did not exit after quit")
        self.client_lines.thread.join(5)
        return status

    def stop(self):
        for proc in (self.guest, self.client):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.x is not None:
            self.x.close()
            self.x = None
        if self.xvfb is not None and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()
        for f in ("client_err", "guest_err"):
            if getattr(self, f, None) is not None:
                getattr(self, f).close()
        if self.work is not None and not os.environ.get("KYX_DEMO_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)

    def dump_logs(self):
        if self.work is None:
            return
        for name in ("client.err", "guest.err"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                print(f"--- {name}")
                print(open(path).read())
        logs = os.path.join(self.work, "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            print(f"--- {name}")
            print("".join(open(os.path.join(logs, name), errors="replace").readlines()[-80:]))


def placed(found, rect):
    return (len(found) == 1 and found[0]["shown"] == 1 and found[0]["images"] > 0
            and [found[0]["x"], found[0]["y"], found[0]["width"], found[0]["height"]] == rect)


def run(demo):
    demo.start()
    g = demo.guest_lines
    g.expect(r"^guest: KYXOverlayGuest_RegisterWindow\(.*-> 0: registered$")
    g.expect(r"^guest: overlay ready for window")
    g.expect(r"^guest: KYXOverlayGuest_EnableOverlay\(.*-> 0: enabled$")
    demo.client_lines.expect(r"^overlay-demo: overlay 0x[0-9a-f]+ enabled")
    g.expect(r"^guest: user message from the client .*hello from the guest")

    rect = demo.video_rect()
    found = demo.wait_overlays(lambda f: placed(f, rect) and f[0]["clip"] >= 1,
                               "the overlay placed over the video window")
    demo.say(f"renderer: overlay {found[0]['id']} at {rect[0]},{rect[1]} {rect[2]}x{rect[3]}, "
             f"visible region of {found[0]['clip']} rectangle(s), {found[0]['images']} frames "
             "received")
    demo.frame("placed")

    # Moved: the time from the move until the renderer has the overlay at the
    # new place, and until that frame is written.
    moved_at = time.monotonic()
    demo.move(300, 200)
    rect = demo.video_rect()
    demo.wait_overlays(lambda f: placed(f, rect), "the overlay at its new place")
    placed_after = time.monotonic() - moved_at
    demo.frame("moved")
    framed_after = time.monotonic() - moved_at

    # Half covered by a window of this process: the right half, below a strip.
    demo.add_cover(rect[0] + rect[2] // 2, rect[1] + 60, 400, 300)
    demo.wait_overlays(lambda f: len(f) == 1 and f[0]["shown"] == 1 and f[0]["clip"] == 2,
                       "the overlay cut by the covering window")
    demo.frame("covered")
    demo.remove_cover()
    demo.wait_overlays(lambda f: len(f) == 1 and f[0]["clip"] == 1, "the cover gone")

    demo.minimise()
    demo.wait_overlays(lambda f: len(f) == 1 and f[0]["shown"] == 0, "the overlay hidden")
    demo.frame("minimised")

    demo.restore()
    rect = demo.video_rect()
    demo.wait_overlays(lambda f: placed(f, rect) and f[0]["clip"] == 1, "the overlay back")
    demo.frame("restored")

    demo.close_window()
    g.expect(r"^guest: window closed$")
    demo.wait_overlays(lambda f: len(f) == 0, "no overlay after the close")
    demo.frame("closed")
    g.expect(r"^guest: KYXService_ServerExit\(\) -> 1$")
    status = demo.guest.wait(timeout=WAIT)
    demo.say(f"demo: kyx-overlay-guest exited with status {status}")
    if status != 0:
        raise Failure(f"kyx-overlay-guest exited with {status}")
    client_status = demo.quit_client()
    demo.say(f"client: pcoip-client exited with status {client_status}")
    if client_status != 0:
        raise Failure(f"pcoip-client exited with {client_status}")
    demo.say(f"demo: frames and manifest.json in {demo.frames}")
    demo.say(f"demo: move to frame: overlay at the new place after {placed_after * 1000:.1f} ms, "
             f"frame written after {framed_after * 1000:.1f} ms")


def main(argv):
    build, frames = "build", None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--frames" and args:
            frames = args.pop(0)
        elif arg.startswith("-"):
            print(__doc__.strip().splitlines()[2], file=sys.stderr)
            return 2
        else:
            build = arg
    if frames is None:
        frames = tempfile.mkdtemp(prefix="kyx-overlay-frames-")
    demo = Demo(build, frames)
    try:
        run(demo)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print(f"demo: FAILED: {e}", flush=True)
        demo.dump_logs()
        demo.stop()
        return 1
    except BaseException:
        demo.stop()
        raise
    demo.stop()
    print("demo: OK, every process stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
