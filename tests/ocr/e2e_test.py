"""End-to-end tests of the vantor-ocr binary on fixtures made at test time.

usage: e2e_test.py <path to vantor-ocr> [unittest arguments, e.g. a class name]

Every run checks the contract of the output itself: nothing on stderr, one
JSON document on one line, the status matching the document's "ok".
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402

BINARY = None

SUCCESS_KEYS = ["ok", "engine", "languages", "pages", "truncated"]
PAGE_KEYS = ["page", "text", "confidence"]

CYRILLIC = [
    "Съешь же ещё этих мягких французских булок,",
    "да выпей чаю. Широкая электрификация южных",
    "губерний даст мощный толчок подъёму сельского",
    "хозяйства. В чащах юга жил бы цитрус?",
]



def proc_field(pid, name):
    """A field of /proc/PID/status, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split()[1]
    except OSError:
        return None
    return None


def drawing_parents(tool, running, parents):
    """While running is set, finds the processes below `tool` that spend CPU
    time (the ones drawing a page) and notes the thread count of each one's
    parent."""
    tick = os.sysconf("SC_CLK_TCK")
    while running.is_set():
        below = {tool}
        for entry in sorted(os.listdir("/proc"), key=lambda e: (len(e), e)):
            if not entry.isdigit():
                continue
            ppid = proc_field(entry, "PPid")
            if ppid is None or int(ppid) not in below:
                continue
            pid = int(entry)
            below.add(pid)
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if (int(fields[11]) + int(fields[12])) / tick > 1.0:
                threads = proc_field(ppid, "Threads")
                if threads is not None:
                    parents.append(int(threads))
        time.sleep(0.2)

class OcrCase(unittest.TestCase):
    tmp = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantor-ocr-e2e-")
        cls.make_fixtures()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def make_fixtures(cls):
        pass

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)

    def run_ocr(self, *args, env=None, timeout=300):
        full_env = dict(os.environ)
        # Unset, so that every run takes the path that restarts the program
        # with the OpenMP thread limit (a loop there would time out).
        full_env.pop("OMP_THREAD_LIMIT", None)
        full_env.update(env or {})
        proc = subprocess.run([BINARY, *args], capture_output=True, timeout=timeout, env=full_env)
        self.assertEqual(proc.stderr, b"", "stderr must stay empty")
        out = proc.stdout
        self.assertTrue(out.endswith(b"\n"), out[-200:])
        self.assertEqual(out.count(b"\n"), 1, "exactly one line")
        doc = json.loads(out.decode("utf-8"))
        self.assertEqual(proc.returncode, 0 if doc["ok"] else 1, doc)
        return proc.returncode, doc, out

    def run_bounded(self, *args, seconds, megabytes, watch=None):
        """run_ocr, also checking the wall time and the peak resident set of
        the tool (and of the children it waited for). watch(pid, running) is
        called on a thread while the tool runs."""
        import threading
        env = dict(os.environ)
        env.pop("OMP_THREAD_LIMIT", None)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            start = time.monotonic()
            proc = subprocess.Popen([BINARY, *args], stdout=out, stderr=err, env=env)
            timer = threading.Timer(seconds, proc.kill)
            timer.start()
            running = threading.Event()
            running.set()
            watcher = threading.Thread(target=watch, args=(proc.pid, running)) if watch else None
            if watcher:
                watcher.start()
            _, status, usage = os.wait4(proc.pid, 0)
            running.clear()
            if watcher:
                watcher.join()
            timer.cancel()
            proc.returncode = os.waitstatus_to_exitcode(status)
            elapsed = time.monotonic() - start
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        self.assertLess(elapsed, seconds, "ran past its bound")
        self.assertEqual(stderr, b"", "stderr must stay empty")
        self.assertEqual(stdout.count(b"\n"), 1, "exactly one line")
        doc = json.loads(stdout.decode("utf-8"))
        self.assertEqual(proc.returncode, 0 if doc["ok"] else 1, doc)
        self.assertLess(usage.ru_maxrss / 1024, megabytes, "peak memory")
        return doc, elapsed

    def assert_failure(self, message, *args, **kw):
        rc, doc, _ = self.run_ocr(*args, **kw)
        self.assertEqual(rc, 1)
        self.assertEqual(doc, {"ok": False, "error": message})

    def assert_success(self, *args, **kw):
        rc, doc, raw = self.run_ocr(*args, **kw)
        self.assertEqual(rc, 0, doc)
        self.assertEqual(list(doc), SUCCESS_KEYS)
        self.assertEqual(doc["engine"], "vision")
        for page in doc["pages"]:
            self.assertEqual(list(page), PAGE_KEYS)
            self.assertIsInstance(page["page"], int)
            self.assertIsInstance(page["text"], str)
            self.assertTrue(0 <= page["confidence"] <= 1)
            if page["text"] == "":
                self.assertEqual(page["confidence"], 0)
        numbers = [p["page"] for p in doc["pages"]]
        self.assertEqual(numbers, sorted(set(numbers)))
        return doc, raw


class CommandLine(OcrCase):
    def test_argument_failures(self):
        cases = [
            ([], "usage: vantor-ocr [--languages ru-RU,en-US] [--max-pages N] <file>"),
            (["x.png", "--languages"], "--languages needs a value"),
            (["--max-pages", "0", "x.png"], "--max-pages needs a number"),
            (["x.png", "--max-pages"], "--max-pages needs a number"),
            (["--", "x.png"], "unknown option --"),
            (["x.png", "--jobs"], "--jobs needs a number"),
            (["--jobs", "0", "x.png"], "--jobs needs a number"),
            (["--verbose", "--supported-languages"], "unknown option --verbose"),
            # Parsing ends before the file is looked at.
            (["/no/such/file.png", "--bogus"], "unknown option --bogus"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_failure(message, *args)

    def test_supported_languages(self):
        for args in (["--supported-languages"],
                     ["--fast", "--supported-languages"],
                     ["x.png", "--supported-languages", "--bogus"]):
            with self.subTest(args=args):
                rc, doc, _ = self.run_ocr(*args)
                self.assertEqual(rc, 0)
                self.assertEqual(list(doc), ["ok", "languages"])
                self.assertIn("en-US", doc["languages"])
                self.assertIn("ru-RU", doc["languages"])
                self.assertNotIn("osd", doc["languages"])

    def test_a_thread_limit_set_by_the_caller_is_kept(self):
        path = self.path("word.png")
        fixtures.png_file(path, *fixtures.text_gray(["Threads"], 400, 100, 40))
        for limit in (None, "1", "2"):
            with self.subTest(limit=limit):
                doc, _ = self.assert_success("--languages", "en-US", path,
                                             env={"OMP_THREAD_LIMIT": limit} if limit else None)
                self.assertEqual(doc["pages"][0]["text"], "Threads")

    def test_supported_languages_follow_the_installed_models(self):
        models = fixtures.ensure_dir(self.path("tessdata"))
        os.symlink("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata",
                   os.path.join(models, "eng.traineddata"))
        os.symlink("/usr/share/tesseract-ocr/5/tessdata/osd.traineddata",
                   os.path.join(models, "osd.traineddata"))
        _, doc, _ = self.run_ocr("--supported-languages", env={"TESSDATA_PREFIX": models})
        self.assertEqual(doc["languages"], ["en-US"])
        _, doc, _ = self.run_ocr("--supported-languages",
                                 env={"TESSDATA_PREFIX": self.path("none")})
        self.assertEqual(doc["languages"], [])


class PdfDocuments(OcrCase):
    @classmethod
    def make_fixtures(cls):
        cls.prose = fixtures.prose_pdf(cls.path("prose.pdf"), 3)
        cls.left = ["Apples grow", "Bread rises", "Cats sleep", "Doors open"]
        cls.right = ["under trees", "in ovens", "all day long", "to the west"]
        rows = []
        for i, (l, r) in enumerate(zip(cls.left, cls.right)):
            rows.append((60, 100 + 40 * i, l, 18))
            rows.append((340, 100 + 40 * i, r, 18))
        cls.lines = ["First line of the page", "Second line, 1/2 of it",
                     "Third line follows here"]
        fixtures.lines_pdf(cls.path("layout.pdf"), [
            rows,
            [(60, 100 + 40 * i, t, 18) for i, t in enumerate(cls.lines)],
        ])
        shutil.copy(cls.path("layout.pdf"), cls.path("UPPER.PDF"))
        fixtures.encrypted_pdf(cls.path("locked.pdf"))
        fixtures.zero_page_pdf(cls.path("empty.pdf"))
        with open(cls.path("garbage.pdf"), "wb") as f:
            f.write(b"%PDF-1.4\nthis is not really a pdf\n" * 10)
        with open(cls.path("prose.pdf"), "rb") as f:
            data = f.read()
        with open(cls.path("cut.pdf"), "wb") as f:
            f.write(data[: len(data) // 2])
        shutil.copy(cls.path("layout.pdf"), cls.path("no-extension"))
        shutil.copy(cls.path("layout.pdf"), cls.path("layout.pdf.png"))
        cls.make_odd_boxes()

    @classmethod
    def make_odd_boxes(cls):
        # Page 1: a media box of 0.1 x 0.1 points; page 2: a media box whose
        # origin is not (0, 0), with its text near that origin.
        content = b"BT /F1 36 Tf 120 130 Td (ORIGIN SHIFTED) Tj ET"
        fixtures._write_pdf(cls.path("boxes.pdf"), [
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0.1 0.1] >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [100 100 612 300] /Contents 5 0 R "
            b"/Resources << /Font << /F1 6 0 R >> >> >>",
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        ])

    def test_prose_pages_read_in_order_with_high_accuracy(self):
        doc, _ = self.assert_success(self.path("prose.pdf"))
        self.assertEqual(doc["languages"], ["ru-RU", "en-US"])
        self.assertFalse(doc["truncated"])
        self.assertEqual([p["page"] for p in doc["pages"]], [1, 2, 3])
        for page, expected in zip(doc["pages"], self.prose):
            self.assertGreaterEqual(fixtures.word_accuracy(expected, page["text"]), 0.97,
                                    page["text"][:300])
            self.assertGreater(page["confidence"], 0.8)

    def test_fast_level_reads_prose_too(self):
        doc, _ = self.assert_success("--fast", "--languages", "en-US", "--max-pages", "2",
                                     self.path("prose.pdf"))
        self.assertTrue(doc["truncated"])
        self.assertEqual(len(doc["pages"]), 2)
        for page, expected in zip(doc["pages"], self.prose):
            self.assertGreaterEqual(fixtures.word_accuracy(expected, page["text"]), 0.95)

    def check_layout(self, doc):
        self.assertEqual([p["page"] for p in doc["pages"]], [1, 2])
        # Two columns: each visual row is one line, left column first.
        got = doc["pages"][0]["text"].split("\n")
        want = [f"{l} {r}" for l, r in zip(self.left, self.right)]
        self.assertEqual(len(got), len(want), got)
        for g, w in zip(got, want):
            self.assertGreaterEqual(fixtures.word_accuracy(w, g), 0.75, (g, w))
        got = doc["pages"][1]["text"].split("\n")
        self.assertEqual(len(got), len(self.lines), got)
        for g, w in zip(got, self.lines):
            self.assertGreaterEqual(fixtures.word_accuracy(w, g), 0.75, (g, w))

    def test_two_column_and_multi_line_reading_order(self):
        doc, raw = self.assert_success("--languages", "en-US", self.path("layout.pdf"))
        self.check_layout(doc)
        self.assertIn(b"1\\/2", raw)  # slash written escaped

    def test_extension_decides_and_is_compared_lower_cased(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("UPPER.PDF"))
        self.check_layout(doc)
        # The same PDF bytes under image names are not read as a PDF.
        self.assert_failure("not a readable image", self.path("no-extension"))
        self.assert_failure("not a readable image", self.path("layout.pdf.png"))

    def test_locked_pdf_fails_before_any_page(self):
        for extra in ([], ["--max-pages", "1"]):
            with self.subTest(extra=extra):
                self.assert_failure("the PDF is password-protected", *extra, self.path("locked.pdf"))

    def test_zero_pages(self):
        doc, _ = self.assert_success(self.path("empty.pdf"))
        self.assertEqual(doc["pages"], [])
        self.assertFalse(doc["truncated"])

    def test_broken_pdfs(self):
        self.assert_failure("not a readable PDF", self.path("garbage.pdf"))
        self.assert_failure("file not readable", self.path("missing.pdf"))
        # Half a file: Poppler may rebuild what is left or refuse it; either
        # way the run ends in a whole document.
        rc, doc, _ = self.run_ocr("--languages", "en-US", self.path("cut.pdf"))
        if rc == 1:
            self.assertEqual(doc, {"ok": False, "error": "not a readable PDF"})

    def test_empty_media_box_and_shifted_origin(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("boxes.pdf"))
        self.assertEqual(doc["pages"][0], {"page": 1, "text": "", "confidence": 0})
        self.assertEqual(doc["pages"][1]["page"], 2)
        self.assertGreaterEqual(
            fixtures.word_accuracy("ORIGIN SHIFTED", doc["pages"][1]["text"]), 0.5,
            doc["pages"][1]["text"])


class PageLimit(OcrCase):
    @classmethod
    def make_fixtures(cls):
        fixtures.blank_pages_pdf(cls.path("blank250.pdf"), 250)

    def test_limit_and_truncation(self):
        cases = [([], 200, True), (["--max-pages", "300"], 250, False),
                 (["--max-pages", "250"], 250, False), (["--max-pages", "1"], 1, True)]
        for args, count, truncated in cases:
            with self.subTest(args=args):
                doc, _ = self.assert_success(*args, self.path("blank250.pdf"))
                self.assertEqual(doc["truncated"], truncated)
                self.assertEqual([p["page"] for p in doc["pages"]], list(range(1, count + 1)))
                self.assertTrue(all(p["text"] == "" for p in doc["pages"]))


class ImageFiles(OcrCase):
    @classmethod
    def make_fixtures(cls):
        cls.frame_texts = [["FIRST FRAME TEXT"], ["SECOND FRAME TEXT"], ["THIRD FRAME TEXT"]]
        frames = [fixtures.text_gray(t, 700, 160, 40) for t in cls.frame_texts]
        fixtures.tiff_file(cls.path("frames.tiff"), frames, broken={1})
        fixtures.gif_file(cls.path("frames.gif"), frames[:2])
        cls.upright = ["Turned on its side", "but read upright"]
        w, h, gray = fixtures.text_gray(cls.upright, 800, 200, 40)
        # Stored turned a quarter left: orientation 6 says to turn it right.
        sw, sh, stored = fixtures.rotate_ccw(w, h, gray)
        fixtures.jpeg_file(cls.path("exif6.jpg"), sw, sh, stored, orientation=6)
        fixtures.jpeg_file(cls.path("untagged.jpg"), sw, sh, stored)
        fixtures.png_file(cls.path("upright"), w, h, gray)  # no extension
        for kind in ("bmp", "tiff", "png"):
            with open(cls.path("encoded." + kind), "wb") as f:
                f.write(fixtures.pixbuf_bytes(kind, w, h, gray))
        for tag in range(1, 9):
            fixtures.jpeg_file(cls.path(f"tag{tag}.jpg"),
                               *fixtures.stored_for_orientation(tag, w, h, gray), orientation=tag)
        fixtures.png_file(cls.path("half.png"), *fixtures.text_gray(["Take 1/2 cup"], 600, 120, 40))
        with open(cls.path("notes.txt"), "w") as f:
            f.write("plain text, not an image\n")
        open(cls.path("empty.png"), "wb").close()
        with open(cls.path("half.png"), "rb") as f:
            data = f.read()
        with open(cls.path("cut.png"), "wb") as f:
            f.write(data[: len(data) // 2])
        fixtures.ensure_dir(cls.path("folder.png"))

    def test_tiff_frames_with_a_broken_one(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("frames.tiff"))
        self.assertEqual([p["page"] for p in doc["pages"]], [1, 3])
        self.assertFalse(doc["truncated"])
        for page, lines in zip(doc["pages"], [self.frame_texts[0], self.frame_texts[2]]):
            self.assertEqual(page["text"], lines[0])

    def test_every_gif_frame_and_the_frame_limit(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("frames.gif"))
        self.assertEqual([p["text"] for p in doc["pages"]],
                         [self.frame_texts[0][0], self.frame_texts[1][0]])
        doc, _ = self.assert_success("--languages", "en-US", "--max-pages", "1",
                                     self.path("frames.gif"))
        self.assertTrue(doc["truncated"])
        self.assertEqual([p["page"] for p in doc["pages"]], [1])

    def test_exif_orientation_is_applied(self):
        want = "\n".join(self.upright)
        doc, _ = self.assert_success("--languages", "en-US", self.path("exif6.jpg"))
        self.assertGreaterEqual(fixtures.word_accuracy(want, doc["pages"][0]["text"]), 0.9,
                                doc["pages"][0]["text"])
        # The same pixels without the tag are read sideways: the tag did it.
        doc, _ = self.assert_success("--languages", "en-US", self.path("untagged.jpg"))
        self.assertLess(fixtures.word_accuracy(want, doc["pages"][0]["text"]), 0.5)

    def test_every_exif_orientation_reads_upright(self):
        want = "\n".join(self.upright)
        for tag in range(1, 9):
            with self.subTest(tag=tag):
                doc, _ = self.assert_success("--languages", "en-US", self.path(f"tag{tag}.jpg"))
                self.assertGreaterEqual(fixtures.word_accuracy(want, doc["pages"][0]["text"]),
                                        0.9, doc["pages"][0]["text"])

    def test_formats_written_by_another_encoder(self):
        for kind in ("bmp", "tiff", "png"):
            with self.subTest(kind=kind):
                doc, _ = self.assert_success("--languages", "en-US", self.path("encoded." + kind))
                self.assertEqual(doc["pages"][0]["text"], "\n".join(self.upright))

    def test_file_without_extension_is_an_image(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("upright"))
        self.assertEqual(doc["pages"][0]["text"], "\n".join(self.upright))

    def test_slash_in_text(self):
        _, raw = self.assert_success("--languages", "en-US", self.path("half.png"))
        self.assertIn(b"Take 1\\/2 cup", raw)

    def test_files_that_are_no_image(self):
        for name in ("notes.txt", "empty.png", "folder.png"):
            with self.subTest(name=name):
                self.assert_failure("not a readable image", self.path(name))
        self.assert_failure("file not readable", self.path("missing.png"))
        self.assert_failure("file not readable", "")
        # A cut PNG opens but its frame does not decode: no page, no crash.
        doc, _ = self.assert_success(self.path("cut.png"))
        self.assertEqual(doc["pages"], [])


class OddInputs(OcrCase):
    """Files made to trip the decoders and the engine: each must end in a
    whole document, never a crash, a hang or a message on stderr."""

    @classmethod
    def make_fixtures(cls):
        import random
        rng = random.Random(5)
        png = fixtures.png_file
        for name, (w, h) in {"1x1": (1, 1), "3x3": (3, 3), "line": (5000, 1),
                             "column": (1, 5000), "wide": (40000, 8)}.items():
            png(cls.path(name + ".png"), w, h, bytes([255]) * (w * h))
        png(cls.path("black.png"), 1500, 1500, bytes(1500 * 1500))
        png(cls.path("noise.png"), 800, 800, bytes(rng.randrange(256) for _ in range(640000)))
        w, h, gray = fixtures.text_gray(["Odd tag"], 300, 100, 30)
        for tag in (0, 9, 65535):
            fixtures.jpeg_file(cls.path(f"tag{tag}.jpg"), w, h, gray, orientation=tag)
        frames = [fixtures.text_gray(["GIF"], 200, 80, 30)] * 2
        fixtures.gif_file(cls.path("whole.gif"), frames)
        fixtures.tiff_file(cls.path("whole.tiff"), frames)
        for name in ("whole.gif", "whole.tiff", "tag9.jpg"):
            with open(cls.path(name), "rb") as f:
                data = f.read()
            with open(cls.path("cut-" + name), "wb") as f:
                f.write(data[: len(data) * 2 // 3])
        with open(cls.path("random.pdf"), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(5000)))
        with open(cls.path("random"), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(5000)))
        with open(cls.path("fake.bmp"), "wb") as f:
            f.write(b"BM" + bytes(60) + b"\xff" * 100)
        for name, count in (("odd.pdf", 3), ("lying-count.pdf", 9)):
            cls.make_odd_pdf(name, count)

    @classmethod
    def make_odd_pdf(cls, name, count):
        content = b"BT /F1 48 Tf 100 400 Td (Turned page) Tj ET"
        fixtures._write_pdf(cls.path(name), [
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count %d >>" % count,
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Contents 6 0 R "
            b"/Resources << /Font << /F1 7 0 R >> >> >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100000 100000] >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 -50 -50] /Contents 99 0 R >>",
            b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        ])

    def test_every_odd_file_ends_in_a_whole_document(self):
        names = ["1x1.png", "3x3.png", "line.png", "column.png", "wide.png", "black.png",
                 "noise.png", "tag0.jpg", "tag9.jpg", "tag65535.jpg", "cut-whole.gif",
                 "cut-whole.tiff", "cut-tag9.jpg", "random.pdf", "random", "fake.bmp", "odd.pdf",
                 "lying-count.pdf"]
        for name in names:
            with self.subTest(name=name):
                rc, doc, _ = self.run_ocr("--languages", "en-US", self.path(name), timeout=120)
                if rc == 1:
                    self.assertIn(doc["error"], ("not a readable image", "not a readable PDF"))

    def test_out_of_range_orientation_reads_upright(self):
        for tag in (0, 9, 65535):
            with self.subTest(tag=tag):
                doc, _ = self.assert_success("--languages", "en-US", self.path(f"tag{tag}.jpg"))
                self.assertEqual(doc["pages"][0]["text"], "Odd tag")

    def test_turned_and_oversized_pages(self):
        doc, _ = self.assert_success("--languages", "en-US", self.path("odd.pdf"))
        self.assertEqual(doc["truncated"], False)
        pages = {p["page"]: p for p in doc["pages"]}
        self.assertEqual(sorted(pages), [1, 2, 3])
        # 100000 points square is drawn at the cap; a negative box is no page.
        self.assertEqual(pages[2]["text"], "")
        self.assertEqual(pages[3], {"page": 3, "text": "", "confidence": 0})
        self.assertGreaterEqual(fixtures.word_accuracy("Turned page", pages[1]["text"]), 0.5,
                                pages[1]["text"])


class HostileFiles(OcrCase):
    """Small files that would keep the tool busy for ever or for long: each
    run ends within its bound in time and memory, with a whole document."""

    @classmethod
    def make_fixtures(cls):
        for name in ("fifo.png", "fifo.pdf"):
            os.mkfifo(cls.path(name))
        fixtures.many_frame_gif(cls.path("frames.gif"), 10000)
        fixtures.nested_forms_pdf(cls.path("forms.pdf"), then_text="Drawn after the runaway")
        fixtures.claimed_count_pdf(cls.path("claims.pdf"), "Only real page")

    def test_a_fifo_is_no_readable_file(self):
        for name in ("fifo.png", "fifo.pdf"):
            with self.subTest(name=name):
                doc, _ = self.run_bounded(self.path(name), seconds=60, megabytes=300)
                self.assertEqual(doc, {"ok": False, "error": "file not readable"})

    def test_ten_thousand_frames_on_a_huge_canvas(self):
        self.assertLess(os.path.getsize(self.path("frames.gif")), 300_000)
        doc, _ = self.run_bounded("--languages", "en-US", self.path("frames.gif"),
                                  seconds=240, megabytes=600)
        # 10000 x 10000 is over the bound for one frame: every frame is left
        # out, as a frame that cannot be decoded.
        self.assertEqual(doc["pages"], [])
        self.assertTrue(doc["truncated"])

    def test_forms_drawing_each_other_two_to_the_forty_times(self):
        # Two workers, so the page after the runaway one is drawn by a child
        # started again while recognition threads run.
        parents = []
        doc, elapsed = self.run_bounded("--languages", "en-US", "--jobs", "2", self.path("forms.pdf"),
                                        seconds=90, megabytes=600,
                                        watch=lambda pid, running: drawing_parents(pid, running, parents))
        # The page is given up after 10 s of drawing (CPU time), as a page
        # that cannot be rendered; the next page is read as usual.
        self.assertEqual(doc["pages"][0], {"page": 1, "text": "", "confidence": 0})
        self.assertEqual(doc["pages"][1]["text"], "Drawn after the runaway")
        self.assertGreaterEqual(elapsed, 9.5)
        # The drawing child is forked by a process without other threads, so
        # no lock a recognition thread held is copied held into it.
        self.assertTrue(parents, "no drawing child seen")
        self.assertEqual(set(threads for threads in parents), {1})

    def test_a_count_of_100000_pages_over_one_real_page(self):
        for args, truncated in (([], False), (["--max-pages", "1"], False)):
            with self.subTest(args=args):
                doc, _ = self.run_bounded("--languages", "en-US", *args, self.path("claims.pdf"),
                                          seconds=300, megabytes=600)
                self.assertEqual([p["page"] for p in doc["pages"]], [1])
                self.assertEqual(doc["truncated"], truncated)
                self.assertEqual(doc["pages"][0]["text"], "Only real page")


class Parallel(OcrCase):
    """Pages read side by side give the same document as one at a time."""

    @classmethod
    def make_fixtures(cls):
        cls.texts = [[f"Page number {n} of the set", f"holds the word {w}"]
                     for n, w in enumerate(["apple", "birch", "cedar", "daisy", "elder",
                                            "fern", "grape"], 1)]
        fixtures.lines_pdf(cls.path("seven.pdf"),
                           [[(60, 100 + 40 * i, t, 18) for i, t in enumerate(page)]
                            for page in cls.texts])
        frames = [fixtures.text_gray([page[1]], 500, 100, 30) for page in cls.texts[:5]]
        fixtures.tiff_file(cls.path("five.tiff"), frames, broken={2})

    def test_every_worker_count_writes_the_same_document(self):
        for name in ("seven.pdf", "five.tiff"):
            outputs = set()
            for jobs in ("1", "2", "5"):
                with self.subTest(name=name, jobs=jobs):
                    _, raw = self.assert_success("--languages", "en-US", "--jobs", jobs,
                                                 self.path(name))
                    outputs.add(raw)
            self.assertEqual(len(outputs), 1, outputs)
        doc = json.loads(outputs.pop())
        self.assertEqual([p["page"] for p in doc["pages"]], [1, 2, 4, 5])
        self.assertEqual(doc["pages"][3]["text"], "holds the word elder")

    def test_page_order_and_limit(self):
        doc, _ = self.assert_success("--languages", "en-US", "--jobs", "3", "--max-pages", "6",
                                     self.path("seven.pdf"))
        self.assertTrue(doc["truncated"])
        self.assertEqual([p["text"] for p in doc["pages"]],
                         ["\n".join(t) for t in self.texts[:6]])

    def test_a_failure_on_every_page_is_reported_once(self):
        self.assert_failure("recognition failed: Failed loading language 'xx-YY'",
                            "--languages", "xx-YY", "--jobs", "4", self.path("seven.pdf"))


class Languages(OcrCase):
    @classmethod
    def make_fixtures(cls):
        fixtures.lines_pdf(cls.path("russian.pdf"),
                           [[(60, 80 + 30 * i, t, 16) for i, t in enumerate(CYRILLIC)]])
        fixtures.png_file(cls.path("word.png"), *fixtures.text_gray(["Hello world"], 500, 120, 40))

    def test_cyrillic_page(self):
        doc, _ = self.assert_success("--languages", "ru-RU", self.path("russian.pdf"))
        self.assertEqual(doc["languages"], ["ru-RU"])
        self.assertGreaterEqual(
            fixtures.word_accuracy("\n".join(CYRILLIC), doc["pages"][0]["text"]), 0.9,
            doc["pages"][0]["text"])

    def test_unsupported_language_fails_recognition(self):
        rc, doc, _ = self.run_ocr("--languages", "en-US,xx-YY", self.path("word.png"))
        self.assertEqual(rc, 1)
        self.assertTrue(doc["error"].startswith("recognition failed: "), doc)
        self.assertIn("xx-YY", doc["error"])

    def test_languages_are_echoed_as_given(self):
        doc, _ = self.assert_success("--languages", "", self.path("word.png"))
        self.assertEqual(doc["languages"], [])
        self.assertEqual(doc["pages"][0]["text"], "Hello world")
        doc, _ = self.assert_success("--languages", " en-US ,, en-GB", self.path("word.png"))
        self.assertEqual(doc["languages"], ["en-US", "en-GB"])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
