"""The OCR benchmarks' corpus: four kinds of Letter page, each with the PDF's
own text layer as truth.

- small print: code listings in 9 and 8 pt DejaVu Sans Mono and two columns
  of 8-pt DejaVu Serif (drawn with cairo, tests/ocr/fixtures.py);
- tables: a table of 8-pt DejaVu Sans cells in six columns (the same);
- prose: 10.5-pt DejaVu Serif set ragged-right (the same);
- manuals: typeset manuals as Debian ships them, pages of body text taken
  from the PDFs themselves: Texinfo output (R's manuals from r-doc-pdf:
  10-pt Computer Modern, monospace examples, footnotes, running headers)
  and LaTeX output (R's reference manual, Times and Inconsolata, from the
  same package; GLPK's reference manual, Computer Modern, from glpk-doc).

scripts/install-deps installs both packages.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ocr"))
import fixtures  # noqa: E402

KINDS = ("small print", "tables", "prose", "manuals")

R_MANUALS = "/usr/share/R/doc/manual"
# (file, page, producer), in the order pages are taken: a short run still
# mixes both producers. Pages of body text, none a contents or index page.
MANUAL_PAGES = [
    (f"{R_MANUALS}/R-intro.pdf", 20, "Texinfo"),
    (f"{R_MANUALS}/refman.pdf", 500, "LaTeX"),
    (f"{R_MANUALS}/R-lang.pdf", 15, "Texinfo"),
    ("/usr/share/doc/glpk-doc/glpk.pdf", 150, "LaTeX"),
    (f"{R_MANUALS}/R-exts.pdf", 30, "Texinfo"),
    (f"{R_MANUALS}/R-intro.pdf", 35, "Texinfo"),
    (f"{R_MANUALS}/refman.pdf", 1800, "LaTeX"),
    (f"{R_MANUALS}/R-lang.pdf", 40, "Texinfo"),
    ("/usr/share/doc/glpk-doc/glpk.pdf", 60, "LaTeX"),
    (f"{R_MANUALS}/R-exts.pdf", 100, "Texinfo"),
    (f"{R_MANUALS}/R-intro.pdf", 80, "Texinfo"),
    ("/usr/share/doc/glpk-doc/glpk.pdf", 120, "LaTeX"),
]


def _unite(parts, path):
    if len(parts) == 1:
        os.replace(parts[0], path)
    else:
        subprocess.run(["pdfunite", *parts, path], check=True, stderr=subprocess.DEVNULL)


def _pages(pdf, work):
    """Splits pdf into one file per page; returns their paths in page order."""
    pattern = os.path.join(work, os.path.basename(pdf) + "-%d.pdf")
    subprocess.run(["pdfseparate", pdf, pattern], check=True)
    count = int(subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True)
                .stdout.split("Pages:")[1].split()[0])
    return [pattern % p for p in range(1, count + 1)]


def manuals_pdf(path, page_count, work):
    """page_count pages of typeset manuals (the list cycles past its end)."""
    missing = sorted({f for f, _, _ in MANUAL_PAGES if not os.path.exists(f)})
    if missing:
        raise RuntimeError("manual PDFs missing (scripts/install-deps installs them): "
                           + ", ".join(missing))
    parts = []
    for i in range(page_count):
        source, page, _ = MANUAL_PAGES[i % len(MANUAL_PAGES)]
        part = os.path.join(work, f"manual-{i}.pdf")
        subprocess.run(["pdfseparate", "-f", str(page), "-l", str(page), source, part],
                       check=True, stderr=subprocess.DEVNULL)
        parts.append(part)
    _unite(parts, path)


def build(work, pages):
    """Writes pages pages of each kind; returns {kind: pdf path} in KINDS order."""
    out = {kind: os.path.join(work, kind.replace(" ", "-") + ".pdf") for kind in KINDS}
    # The small-print fixture's second page of every four is its table.
    mixed = os.path.join(work, "small-mixed.pdf")
    fixtures.small_print_pdf(mixed, 4 * pages)
    split = _pages(mixed, work)
    _unite([p for i, p in enumerate(split) if i % 4 != 1][:pages], out["small print"])
    _unite([p for i, p in enumerate(split) if i % 4 == 1][:pages], out["tables"])
    fixtures.prose_pdf(out["prose"], pages, font_size=10.5)
    manuals_pdf(out["manuals"], pages, work)
    return out


def truth(pdf, pages):
    """The text layer of each page, laid out as on the page."""
    return [subprocess.run(["pdftotext", "-layout", "-f", str(i), "-l", str(i), pdf, "-"],
                           capture_output=True, text=True, check=True).stdout
            for i in range(1, pages + 1)]
