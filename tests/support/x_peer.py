#!/usr/bin/env python3
"""An independent X client for the window tests, on python3-xlib.

Reads one command a line on stdin and answers each with exactly one line
("ok ..." or "error ..."), so a test can drive it step by step:

  create X Y W H [PARENT]        -> ok ID (mapped later; background white)
  many N X Y W H                 -> ok ID... (N mapped windows, each shifted by one pixel)
  map ID | unmap ID | destroy ID | raise ID | lower ID
  move ID X Y | resize ID W H | reparent ID PARENT X Y
  prop32 ID NAME TYPE V...       a 32-bit property (TYPE: an atom name)
  atoms ID NAME ATOM...          an ATOM-list property
  class ID INSTANCE CLASS        WM_CLASS
  shape ID bounding|input [X,Y,W,H ...]   (no rectangles: an empty shape)
  root32 NAME TYPE V...          a 32-bit property on the root
  geometry ID                    -> ok X Y W H BORDER (inside, on the root)
  children ID                    -> ok ID... (bottom to top)
  warp X Y | click X Y           pointer moved / button 1 pressed and released
  pixel X Y                      -> ok RRGGBB (read from the root)
  screensize W H                 the screen resized through RandR
  root                           -> ok ROOT-ID
  sync                           -> ok
"""
import sys

from Xlib import X, Xatom, display
from Xlib.ext import randr, shape, xtest  # noqa: F401 (randr adds its methods)


def main():
    d = display.Display()
    screen = d.screen()
    root = screen.root
    windows = {}

    def win(text):
        wid = int(text, 0)
        if wid == root.id:
            return root
        return windows.get(wid) or d.create_resource_object("window", wid)

    def atom(name):
        return d.intern_atom(name)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            reply = "ok"
            if cmd == "create":
                x, y, w, h = (int(v) for v in args[:4])
                parent = win(args[4]) if len(args) > 4 else root
                window = parent.create_window(x, y, w, h, 0, screen.root_depth, X.InputOutput,
                                              X.CopyFromParent,
                                              background_pixel=screen.white_pixel)
                windows[window.id] = window
                reply = f"ok {window.id}"
            elif cmd == "many":
                n, x, y, w, h = (int(v) for v in args[:5])
                ids = []
                for i in range(n):
                    window = root.create_window(x + i % 2, y, w, h, 0, screen.root_depth,
                                                X.InputOutput, X.CopyFromParent,
                                                background_pixel=screen.white_pixel)
                    window.map()
                    windows[window.id] = window
                    ids.append(str(window.id))
                reply = "ok " + " ".join(ids)
            elif cmd == "map":
                win(args[0]).map()
            elif cmd == "unmap":
                win(args[0]).unmap()
            elif cmd == "destroy":
                win(args[0]).destroy()
            elif cmd == "raise":
                win(args[0]).configure(stack_mode=X.Above)
            elif cmd == "lower":
                win(args[0]).configure(stack_mode=X.Below)
            elif cmd == "move":
                win(args[0]).configure(x=int(args[1]), y=int(args[2]))
            elif cmd == "resize":
                win(args[0]).configure(width=int(args[1]), height=int(args[2]))
            elif cmd == "reparent":
                win(args[0]).reparent(win(args[1]), int(args[2]), int(args[3]))
            elif cmd in ("prop32", "root32"):
                target = root if cmd == "root32" else win(args[0])
                rest = args[1:] if cmd == "prop32" else args
                values = [int(v, 0) & 0xFFFFFFFF for v in rest[2:]]
                target.change_property(atom(rest[0]), atom(rest[1]), 32, values)
            elif cmd == "atoms":
                win(args[0]).change_property(atom(args[1]), Xatom.ATOM, 32,
                                             [atom(a) for a in args[2:]])
            elif cmd == "class":
                win(args[0]).set_wm_class(args[1], args[2])
            elif cmd == "shape":
                kind = shape.SK.Bounding if args[1] == "bounding" else shape.SK.Input
                rects = []
                for r in args[2:]:
                    x, y, w, h = (int(v) for v in r.split(","))
                    rects.append((x, y, w, h))
                win(args[0]).shape_rectangles(shape.SO.Set, kind, X.Unsorted, 0, 0, rects)
            elif cmd == "geometry":
                w = win(args[0])
                g = w.get_geometry()
                t = w.translate_coords(root, 0, 0)
                reply = f"ok {-t.x} {-t.y} {g.width} {g.height} {g.border_width}"
            elif cmd == "children":
                reply = "ok " + " ".join(str(c.id) for c in win(args[0]).query_tree().children)
            elif cmd == "warp":
                root.warp_pointer(int(args[0]), int(args[1]))
            elif cmd == "click":
                root.warp_pointer(int(args[0]), int(args[1]))
                d.sync()
                xtest.fake_input(d, X.ButtonPress, 1)
                xtest.fake_input(d, X.ButtonRelease, 1)
            elif cmd == "pixel":
                image = root.get_image(int(args[0]), int(args[1]), 1, 1, X.ZPixmap, 0xFFFFFFFF)
                data = image.data
                pixel = data[0] | (data[1] << 8) | (data[2] << 16)
                reply = f"ok {pixel:06X}"
            elif cmd == "screensize":
                # As xrandr -s does: one of the sizes the server offers.
                w, h = int(args[0]), int(args[1])
                info = root.xrandr_get_screen_info()
                index = [i for i, s in enumerate(info.sizes)
                         if (s["width_in_pixels"], s["height_in_pixels"]) == (w, h)][0]
                root.xrandr_set_screen_config(index, randr.Rotate_0, info.config_timestamp)
            elif cmd == "root":
                reply = f"ok {root.id}"
            elif cmd == "sync":
                pass
            else:
                reply = f"error unknown command {cmd}"
            d.sync()
        except Exception as e:  # the test sees the failure as a line
            reply = f"error {type(e).__name__}: {e}"
        print(reply, flush=True)


if __name__ == "__main__":
    main()
