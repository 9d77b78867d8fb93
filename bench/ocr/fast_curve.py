"""The fast level's curve: word F1 and CPU time of reading documents at
several resolutions and engine settings, against the accurate level, on
each kind of page of the corpus (corpus.py: small print, tables, prose,
typeset manuals), with the PDF's own text layer (`pdftotext`) as truth.

usage: fast_curve.py <build>/bench/ocr/ocr_fast_curve [--rounds N] [--pages N]
                     [--kinds K,...] [--save FILE] [setting ...]
       setting: H:V[:name=value...], e.g. 115:135:lstm_use_matrix=0:tessedit_pageseg_mode=6

Settings run interleaved page by page, in --rounds rounds; each page keeps
its least CPU time (a shared machine only ever adds time). F1 is the mean
over the pages of a kind; speed is the accurate level's CPU time over the
setting's, per kind.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ocr"))
import corpus  # noqa: E402
import fixtures  # noqa: E402

ACCURATE = "300:300"
NO_MATRIX = "lstm_use_matrix=0"
# The fast level's neighbourhood (it reads 115:135 without the matrix).
DEFAULT_SETTINGS = [ACCURATE] + [f"{r}:{NO_MATRIX}" for r in (
    "100:120", "100:130", "105:125", "110:130", "100:140", "115:135", "125:150")]


def run(binary, pdf, settings):
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    proc = subprocess.run([binary, pdf, *settings], capture_output=True, text=True, check=True,
                          env=env)
    return [json.loads(line) for line in proc.stdout.splitlines()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--pages", type=int, default=10, help="pages of each kind")
    parser.add_argument("--kinds", default=",".join(corpus.KINDS),
                        help="comma-separated kinds of page to read (default: all)")
    parser.add_argument("--save", help="write every page's F1 and CPU time to this JSON file")
    parser.add_argument("settings", nargs="*")
    opts = parser.parse_intermixed_args()
    settings = opts.settings or DEFAULT_SETTINGS
    if ACCURATE not in settings:
        settings = [ACCURATE] + settings
    work = tempfile.mkdtemp(prefix="vantor-ocr-curve-")
    try:
        wanted = opts.kinds.split(",")
        kinds = {k: v for k, v in corpus.build(work, opts.pages).items() if k in wanted}
        results = {}  # (kind, setting, page) -> (cpu, f1)
        refs = {kind: corpus.truth(pdf, opts.pages) for kind, pdf in kinds.items()}
        for _ in range(opts.rounds):
            for kind, pdf in kinds.items():
                for row in run(opts.binary, pdf, settings):
                    key = (kind, row["setting"], row["page"])
                    f1 = fixtures.word_f1(refs[kind][row["page"] - 1], row["text"])
                    cpu = min(row["cpu"], results.get(key, (row["cpu"], 0))[0])
                    results[key] = (cpu, f1)
        print(f"{opts.pages} pages of each kind, best of {opts.rounds} rounds, CPU s/page")
        header = f"{'setting (H:V ppi)':34}"
        for kind in kinds:
            header += f" | {kind + ' F1':>14} {'loss':>6} {'s/page':>7} {'speed':>6}"
        print(header)
        for setting in settings:
            line = f"{setting:34}"
            for kind in kinds:
                pages = range(1, opts.pages + 1)
                f1 = sum(results[(kind, setting, p)][1] for p in pages) / opts.pages
                acc = sum(results[(kind, ACCURATE, p)][1] for p in pages) / opts.pages
                cpu = sum(results[(kind, setting, p)][0] for p in pages)
                base = sum(results[(kind, ACCURATE, p)][0] for p in pages)
                line += (f" | {100 * f1:14.2f} {100 * (acc - f1):6.2f} {cpu / opts.pages:7.2f}"
                         f" {base / cpu:5.2f}x")
            print(line, flush=True)
        worst = {}
        for setting in settings:
            for kind in kinds:
                losses = [results[(kind, ACCURATE, p)][1] - results[(kind, setting, p)][1]
                          for p in range(1, opts.pages + 1)]
                worst[(setting, kind)] = max(losses)
        if opts.save:
            with open(opts.save, "w") as f:
                json.dump([{"kind": k, "setting": s_, "page": p, "cpu": c, "f1": f1}
                           for (k, s_, p), (c, f1) in sorted(results.items())], f, indent=1)
        print("largest loss on one page:")
        for setting in settings:
            print(f"  {setting:34} " + "  ".join(
                f"{kind}: {100 * worst[(setting, kind)]:.1f}" for kind in kinds))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
