"""Screenshots end to end: the real agent on a private desktop, its images compared with
the X server's own pixels, windows of excluded processes left out, a second monitor, saved
files, and the text of a GTK window read back with boxes where AT-SPI puts the labels.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_screenshot.py --agent build/dev/bin/vantor-agent
"""

import base64
import ctypes
import ctypes.util
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Agent, WindowManager, agent_env, primary_origin  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
SCREEN_TEXT = os.path.join(FIXTURES, "screen_text_fixture.py")
START_TIMEOUT = 30.0
# How long the agent keeps windows redirected after the last screenshot that left windows out.
REDIRECTION_KEPT = 3.0


class Fixture:
    """The screen-text fixture, stopped at clean-up; waits until it has drawn."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", SCREEN_TEXT, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=agent_env(),
                                     process_group=0)
        reader = Agent.__new__(Agent)  # the harness's line reader with its deadline
        reader.proc, reader._buf, reader._eof = self.proc, b"", False
        reader.stderr = lambda: ""
        line = reader.read_line(START_TIMEOUT)
        if not line or not line.startswith(b"READY "):
            self.stop()
            raise AssertionError(f"the fixture did not start: {line!r}")
        self.info = json.loads(line[6:])
        self.pid, self.window, self.labels = self.info["pid"], self.info["window"], self.info["labels"]

    def stop(self):
        harness.end_process(self.proc)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                stream.close()


def server_pixels(x, y, width, height):
    """RGB rows of the root area as the X server holds it, read with xwd."""
    data = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True, timeout=30).stdout
    fields = struct.unpack(">25I", data[:100])
    header_size, bits_per_pixel, bytes_per_line = fields[0], fields[11], fields[12]
    byte_order, masks, ncolors = fields[7], fields[14:17], fields[19]
    size = bits_per_pixel // 8
    pixels = data[header_size + 12 * ncolors:]
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    rows = []
    for row in range(y, y + height):
        out = bytearray()
        for col in range(x, x + width):
            at = row * bytes_per_line + col * size
            v = int.from_bytes(pixels[at:at + size], order)
            out += bytes(((v & m) >> s) & 255 for m, s in zip(masks, shifts))
        rows.append(bytes(out))
    return rows


class Composite:
    """A connection of the test's own that tells whether some client redirected a window
    (Composite): the server names the pixmap of a redirected window only."""

    class Cookie(ctypes.Structure):
        _fields_ = [("sequence", ctypes.c_uint)]

    def __init__(self):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11xcb = ctypes.CDLL(ctypes.util.find_library("X11-xcb") or "libX11-xcb.so.1")
        xcb = ctypes.CDLL(ctypes.util.find_library("xcb") or "libxcb.so.1")
        composite = ctypes.CDLL(ctypes.util.find_library("xcb-composite") or "libxcb-composite.so.0")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11xcb.XGetXCBConnection.restype = ctypes.c_void_p
        x11xcb.XGetXCBConnection.argtypes = [ctypes.c_void_p]
        xcb.xcb_generate_id.restype = ctypes.c_uint32
        xcb.xcb_generate_id.argtypes = [ctypes.c_void_p]
        xcb.xcb_request_check.restype = ctypes.c_void_p
        xcb.xcb_request_check.argtypes = [ctypes.c_void_p, self.Cookie]
        xcb.xcb_free_pixmap.restype = self.Cookie
        xcb.xcb_free_pixmap.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        xcb.xcb_flush.argtypes = [ctypes.c_void_p]
        composite.xcb_composite_name_window_pixmap_checked.restype = self.Cookie
        composite.xcb_composite_name_window_pixmap_checked.argtypes = [ctypes.c_void_p, ctypes.c_uint32,
                                                                       ctypes.c_uint32]
        self._x11, self._xcb, self._composite = x11, xcb, composite
        self._libc = ctypes.CDLL(None)
        self._libc.free.argtypes = [ctypes.c_void_p]
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display; run under scripts/desktop")
        self.c = x11xcb.XGetXCBConnection(self.dpy)

    def close(self):
        self._x11.XCloseDisplay(self.dpy)

    def redirected(self, window):
        pixmap = self._xcb.xcb_generate_id(self.c)
        error = self._xcb.xcb_request_check(
            self.c, self._composite.xcb_composite_name_window_pixmap_checked(self.c, window, pixmap))
        if error:
            self._libc.free(error)  # BadMatch: nobody redirects it
            return False
        self._xcb.xcb_free_pixmap(self.c, pixmap)
        self._xcb.xcb_flush(self.c)
        return True


def decode(data):
    """(width, height, RGB rows) of PNG or JPEG bytes, read by GdkPixbuf."""
    loader = GdkPixbuf.PixbufLoader()
    loader.write(data)
    loader.close()
    pb = loader.get_pixbuf()
    raw, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    rows = []
    for y in range(pb.get_height()):
        line = raw[y * stride:y * stride + pb.get_width() * n]
        rows.append(bytes(line) if n == 3 else bytes(b for i, b in enumerate(line) if i % 4 != 3))
    return pb.get_width(), pb.get_height(), rows


def psnr(a, b):
    err = sum((p - q) ** 2 for ra, rb in zip(a, b) for p, q in zip(ra, rb))
    count = sum(len(r) for r in a)
    return float("inf") if err == 0 else 10 * math.log10(255 ** 2 * count / err)


def pixel(rows, x, y):
    return tuple(rows[y][3 * x:3 * x + 3])


def client_rect(xid):
    """A client window's own rectangle in root coordinates, as xwininfo reports it."""
    out = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True, timeout=10).stdout
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", out).group(1))  # noqa: E731
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def label_frames(pid):
    """Screen extents of the fixture's labels as AT-SPI reports them, by text."""
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_process_id() == pid:
                frames = {}
                stack = [app]
                while stack:
                    node = stack.pop()
                    if node.get_role() == Atspi.Role.LABEL:
                        e = node.get_extents(Atspi.CoordType.SCREEN)
                        frames[node.get_name()] = (e.x, e.y, e.width, e.height)
                    stack.extend(node.get_child_at_index(k) for k in range(node.get_child_count()))
                if frames:
                    return frames
        time.sleep(0.2)
    raise AssertionError("the fixture's labels never showed on the accessibility bus")


class Screenshot(unittest.TestCase):
    def setUp(self):
        self.agent = Agent()
        self.addCleanup(self.agent.close)
        self.agent.read_ready()
        self.next_id = 0

    def call(self, **params):
        self.next_id += 1
        reply = self.agent.request({"id": self.next_id, "cmd": "screenshot", **params}, timeout=60)
        self.assertTrue(reply.get("ok"), str(reply)[:500])
        return reply

    def fixture(self, *args):
        f = Fixture(*args)
        self.addCleanup(f.stop)
        return f

    def test_png_is_the_servers_pixels_and_jpeg_is_close(self):
        self.fixture("--at", "100,100", "--size", "400x240", "--color", "#3080c0", "--labels", "6")
        region = {"x": 60, "y": 70, "width": 480, "height": 300}
        shot = self.call(region=region, format="png", maxLongSide=0)
        self.assertEqual((shot["width"], shot["height"], shot["nativeWidth"], shot["scale"]), (480, 300, 480, 1))
        width, height, rows = decode(base64.b64decode(shot["data"]))
        self.assertEqual((width, height), (480, 300))
        expected = server_pixels(60, 70, 480, 300)
        self.assertEqual(rows, expected)
        self.assertEqual(pixel(rows, 200, 150), (0x30, 0x80, 0xc0))  # the fixture, not an empty screen

        jpeg = self.call(region=region, quality=0.9, maxLongSide=0)
        self.assertEqual(jpeg["format"], "jpeg")
        self.assertGreater(psnr(decode(base64.b64decode(jpeg["data"]))[2], expected), 30)

    def test_a_large_jpeg_decodes_whole(self):
        self.fixture("--at", "100,100", "--size", "640x420", "--color", "#c04030", "--labels", "12")
        region = {"x": 100, "y": 100, "width": 640, "height": 420}
        shot = self.call(region=region, quality=0.9, maxLongSide=0)
        data = base64.b64decode(shot["data"])
        self.assertEqual(data[-2:], b"\xff\xd9")
        width, height, rows = decode(data)
        self.assertEqual((width, height), (640, 420))
        self.assertGreater(psnr(rows, server_pixels(100, 100, 640, 420)), 30)

    def test_excluded_process_window_is_absent_and_what_is_behind_shows(self):
        self.fixture("--at", "100,100", "--size", "500x300", "--color", "#e02020", "--labels", "0")
        front = self.fixture("--at", "200,150", "--size", "200x120", "--color", "#2020e0", "--labels", "0")
        region = {"x": 100, "y": 100, "width": 500, "height": 300}
        plain = decode(base64.b64decode(self.call(region=region, format="png")["data"]))[2]
        self.assertEqual(pixel(plain, 200, 100), (0x20, 0x20, 0xe0))
        shot = self.call(region=region, format="png", excludePids=[front.pid])
        rows = decode(base64.b64decode(shot["data"]))[2]
        for x, y in ((105, 55), (200, 100), (295, 165)):  # inside the front window's area
            self.assertEqual(pixel(rows, x, y), (0xe0, 0x20, 0x20), (x, y))
        # Elsewhere the two images agree.
        self.assertEqual(rows[10], plain[10])
        self.assertEqual(rows[290], plain[290])
        # Ignored forms of the list: the front window stays.
        for pids in ([str(front.pid)], front.pid):
            rows = decode(base64.b64decode(self.call(region=region, format="png", excludePids=pids)["data"]))[2]
            self.assertEqual(pixel(rows, 200, 100), (0x20, 0x20, 0xe0))

    def test_windows_are_redirected_only_while_screenshots_leave_windows_out(self):
        back = self.fixture("--at", "100,100", "--size", "500x300", "--color", "#e02020", "--labels", "0")
        front = self.fixture("--at", "200,150", "--size", "200x120", "--color", "#2020e0", "--labels", "0")
        composite = Composite()
        self.addCleanup(composite.close)
        windows = (back.window, front.window)
        self.assertEqual([composite.redirected(w) for w in windows], [False, False])
        region = {"x": 100, "y": 100, "width": 500, "height": 300}
        self.call(region=region, format="png", excludePids=[front.pid])
        self.assertEqual([composite.redirected(w) for w in windows], [True, True])
        # Once screenshots stop leaving windows out, the desktop is as it was.
        deadline = time.monotonic() + REDIRECTION_KEPT + 10
        while any(composite.redirected(w) for w in windows) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual([composite.redirected(w) for w in windows], [False, False])
        # And the next one redirects them again.
        rows = decode(base64.b64decode(self.call(region=region, format="png", excludePids=[front.pid])["data"]))[2]
        self.assertEqual(pixel(rows, 200, 100), (0xe0, 0x20, 0x20))

    def test_region_on_a_second_monitor_left_of_the_primary(self):
        subprocess.run(["xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"], check=True,
                       timeout=10, capture_output=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "LEFT"], timeout=10, capture_output=True)
        subprocess.run(["xrandr", "--setmonitor", "*RIGHT", "960/254x1080/286+960+0", "none"], check=True,
                       timeout=10, capture_output=True)
        self.addCleanup(subprocess.run, ["xrandr", "--delmonitor", "RIGHT"], timeout=10, capture_output=True)
        self.assertEqual(primary_origin(), (960, 0))
        self.fixture("--at", "100,100", "--size", "400x240", "--color", "#40a040", "--labels", "4")
        self.next_id += 1
        displays = self.agent.request({"id": self.next_id, "cmd": "displays"})["displays"]
        left = next(d for d in displays if d["name"] == "LEFT")

        shot = self.call(region={"x": -900, "y": 80, "width": 1000, "height": 300}, format="png")
        self.assertEqual(shot["display"], left["id"])
        self.assertEqual(shot["region"], {"x": -900, "y": 80, "width": 900, "height": 300})
        rows = decode(base64.b64decode(shot["data"]))[2]
        self.assertEqual(rows, server_pixels(60, 80, 900, 300))

        whole = self.call(display=left["id"], maxLongSide=0, format="png")
        self.assertEqual((whole["width"], whole["height"]), (960, 1080))
        self.assertEqual(whole["region"], {"x": -960, "y": 0, "width": 960, "height": 1080})

    def test_save_path_writes_the_reply_image_and_thumb_is_small(self):
        self.fixture("--at", "0,0", "--size", "640x400", "--labels", "8")
        folder = tempfile.mkdtemp(prefix="vantor-shot-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        path = os.path.join(folder, "shot.png")
        saved = self.call(format="png", savePath=path, thumbLongSide=200)
        self.assertEqual(saved["savedTo"], path)
        self.assertNotIn("data", saved)
        inline = self.call(format="png")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), base64.b64decode(inline["data"]))
        self.assertEqual(os.listdir(folder), ["shot.png"])
        w, h, _ = decode(base64.b64decode(saved["thumb"]))
        self.assertEqual(max(w, h), 200)
        self.assertEqual((w, h), (200, 113))  # 112.5 rounds away from zero

        self.next_id += 1
        failed = self.agent.request({"id": self.next_id, "cmd": "screenshot",
                                     "savePath": os.path.join(folder, "no", "such", "shot.jpg")})
        self.assertEqual(failed["code"], "failed")
        self.assertEqual(os.listdir(folder), ["shot.png"])

    def test_text_of_a_gtk_window_with_boxes_on_the_labels(self):
        fixture = self.fixture("--at", "0,0", "--size", "1280x800", "--labels", "40")
        frames = label_frames(fixture.pid)
        self.assertEqual(set(frames), set(fixture.labels))
        ox, oy = primary_origin()
        shot = self.call(region={"x": 0, "y": 0, "width": 1280, "height": 800}, ocr=True, ocrFast=True)
        items = shot["ocr"]
        found = 0
        for text, (x, y, w, h) in frames.items():
            x, y = x - ox, y - oy
            # A run may carry stray punctuation read from the edge of the label.
            item = next((i for i in items if text in i["text"]), None)
            if not item:
                continue
            found += 1
            b = item["box"]
            # The run's box lies on the label: its centre inside the label's frame, its
            # edges within a few points of it (the frame holds the line's full height).
            cx, cy = b["x"] + b["width"] / 2, b["y"] + b["height"] / 2
            self.assertTrue(x <= cx <= x + w and y <= cy <= y + h, (text, b, (x, y, w, h)))
            self.assertGreaterEqual(b["x"], x - 3, text)
            self.assertLessEqual(b["x"] + b["width"], x + w + 3, text)
            self.assertGreaterEqual(b["y"], y - 3, text)
            self.assertLessEqual(b["y"] + b["height"], y + h + 3, text)
        self.assertGreaterEqual(found / len(frames), 0.95, [i["text"] for i in items])
        for item in items:
            self.assertTrue(0 <= item["confidence"] <= 1)


class ScreenshotUnderWindowManager(unittest.TestCase):
    """openbox reparents each client into a frame with a title bar and borders: leaving out a
    process's windows must leave out their frames too."""

    @classmethod
    def setUpClass(cls):
        cls.manager = WindowManager()

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    setUp, call, fixture = Screenshot.setUp, Screenshot.call, Screenshot.fixture

    def test_excluded_process_frame_is_absent_and_what_is_behind_shows(self):
        back = self.fixture("--at", "100,100", "--size", "600x400", "--color", "#e02020", "--labels", "0")
        front = self.fixture("--at", "250,200", "--size", "200x120", "--color", "#2020e0", "--labels", "0")
        self.next_id += 1
        listed = self.agent.request({"id": self.next_id, "cmd": "windows", "limit": 100})["windows"]
        frame = next(w["bounds"] for w in listed if w["pid"] == front.pid)
        fx, fy, fw, fh = (int(frame[k]) for k in ("x", "y", "width", "height"))
        cx, cy, cw, ch = client_rect(front.window)
        self.assertTrue(fh > ch and fy < cy, ("the front window has no title bar", frame, (cx, cy, cw, ch)))
        bx, by, bw, bh = client_rect(back.window)
        self.assertTrue(bx < fx and by < fy and fx + fw < bx + bw and fy + fh < by + bh,
                        ("the front frame must lie inside the back window", frame, (bx, by, bw, bh)))
        region = {"x": bx, "y": by, "width": bw, "height": bh}

        plain = decode(base64.b64decode(self.call(region=region, format="png")["data"]))[2]
        self.assertEqual(pixel(plain, cx + cw // 2 - bx, cy + ch // 2 - by), (0x20, 0x20, 0xe0))
        self.assertNotEqual(pixel(plain, fx + fw // 2 - bx, fy + 2 - by), (0xe0, 0x20, 0x20), "the title bar shows")

        rows = decode(base64.b64decode(self.call(region=region, format="png", excludePids=[front.pid])["data"]))[2]
        # Every pixel of the frame, title bar and borders included, is the window behind it.
        wrong = [(x, y) for y in range(fy - by, fy - by + fh) for x in range(fx - bx, fx - bx + fw)
                 if pixel(rows, x, y) != (0xe0, 0x20, 0x20)]
        self.assertEqual(wrong[:10], [])
        # Outside the frame nothing changed.
        for y in range(bh):
            if fy - by <= y < fy - by + fh:
                self.assertEqual(rows[y][:3 * (fx - bx)], plain[y][:3 * (fx - bx)], y)
                self.assertEqual(rows[y][3 * (fx - bx + fw):], plain[y][3 * (fx - bx + fw):], y)
            else:
                self.assertEqual(rows[y], plain[y], y)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
