"""Screen text in two scripts end to end: the real agent reads GTK windows of English and
Russian labels (screens of tests/fixtures/screen_text_fixture.py) with each word in its own
script, and small light print on a dark strip in the whole window as in the strip alone.

    scripts/desktop -- /usr/bin/python3 tests/e2e/test_screen_text.py --agent build/dev/bin/vantor-agent
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import primary_origin  # noqa: E402
import test_screenshot  # noqa: E402
from test_screenshot import Fixture  # noqa: E402


class ScreenText(unittest.TestCase):
    setUp, call = test_screenshot.Screenshot.setUp, test_screenshot.Screenshot.call

    def read(self, region, fast):
        return [item["text"] for item in self.call(region=region, ocr=True, ocrFast=fast)["ocr"]]

    def screen(self, name):
        """The fixture's screen NAME in a 1280x800 window, and the window's region."""
        fixture = Fixture("--at", "0,0", "--size", "1280x800", "--screen", name)
        self.addCleanup(fixture.stop)
        ox, oy = primary_origin()
        return fixture, {"x": -ox, "y": -oy, "width": 1280, "height": 800}

    def missing(self, labels, texts):
        # A run may carry stray punctuation read from the edge of the label.
        return [label for label in labels if not any(label in text for text in texts)]

    def test_each_word_is_read_in_its_own_script(self):
        # Lines of both scripts: left to the engine's choice between its Russian and English
        # models, "Linux", "HTTP" and "PDF" came back in Cyrillic, "Тема" in Latin.
        fixture, region = self.screen("mixed")
        texts = self.read(region, fast=False)
        self.assertEqual(self.missing(fixture.labels, texts), [], texts)

    def test_light_print_on_a_dark_strip_is_read_with_the_whole_window(self):
        # Binarised as one image the strip was one dark blot: read alone, it read well.
        fixture, region = self.screen("panel")
        x, y, w, h = fixture.info["panel"]
        strip = {"x": region["x"] + x, "y": region["y"] + y, "width": w, "height": h}
        labels = fixture.info["panelLabels"]
        for fast, expected in ((False, labels), (True, [label for label in labels if label.isascii()])):
            with self.subTest(fast=fast):  # the fast level reads Latin only
                self.assertEqual(self.missing(expected, self.read(strip, fast)), [])
                texts = self.read(region, fast)
                self.assertEqual(self.missing(expected, texts), [], texts)


if __name__ == "__main__":
    harness.agent_path()
    unittest.main()
