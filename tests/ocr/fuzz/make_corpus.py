"""Writes the seed corpus of the vantor-ocr fuzz targets (tests/ocr/fuzz/corpus).

usage: make_corpus.py   (run again only to change the seeds)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fixtures  # noqa: E402


def main():
    root = os.path.join(HERE, "corpus")
    d = {name: fixtures.ensure_dir(os.path.join(root, name))
         for name in ("png", "jpeg", "gif", "tiff", "bmp", "pdf")}
    small = fixtures.text_gray(["Ab 1"], 48, 24, 12, origin=(2, 0))
    tall = fixtures.rotate_ccw(*small)
    fixtures.png_file(os.path.join(d["png"], "gray.png"), *small)
    with open(os.path.join(d["png"], "rgb.png"), "wb") as f:
        f.write(fixtures.pixbuf_bytes("png", *small))
    fixtures.jpeg_file(os.path.join(d["jpeg"], "exif6.jpg"), *tall, orientation=6)
    fixtures.jpeg_file(os.path.join(d["jpeg"], "plain.jpg"), *small)
    fixtures.gif_file(os.path.join(d["gif"], "two.gif"), [small, small])
    fixtures.many_frame_gif(os.path.join(d["gif"], "pixels.gif"), 3, canvas=(16, 16))
    fixtures.tiff_file(os.path.join(d["tiff"], "broken.tiff"), [small, small], broken={1})
    with open(os.path.join(d["tiff"], "rgb.tiff"), "wb") as f:
        f.write(fixtures.pixbuf_bytes("tiff", *small))
    with open(os.path.join(d["bmp"], "rgb.bmp"), "wb") as f:
        f.write(fixtures.pixbuf_bytes("bmp", *small))
    pdf = d["pdf"]
    fixtures.claimed_count_pdf(os.path.join(pdf, "claims.pdf"), "One", count=50)
    fixtures.nested_forms_pdf(os.path.join(pdf, "forms.pdf"), depth=3)
    fixtures.zero_page_pdf(os.path.join(pdf, "empty.pdf"))
    fixtures.blank_pages_pdf(os.path.join(pdf, "blank.pdf"), 2)
    fixtures.lines_pdf(os.path.join(pdf, "text.pdf"), [[(10, 10, "Hi", 12)]], size=(60, 40))
    fixtures._write_pdf(os.path.join(pdf, "turned.pdf"), [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 90 60] /Rotate 90 /Contents 5 0 R >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [10 10 90 60] /CropBox [20 20 50 50] >>",
        b"<< /Length 12 >>\nstream\n0 0 10 10 re f\nendstream"])


if __name__ == "__main__":
    main()
