"""Compares vantor-ocr with the pipeline a user would otherwise script:
`pdftoppm -r 300` then the `tesseract` command, page by page.

usage: ocr_bench.py <path to vantor-ocr> [--pages N] [--repeat N] [--memory-pages N]
                    [--skip-installed]

All runs read the same PDF of real prose (set in DejaVu Serif 11 pt on
Letter pages). Word accuracy is measured against the PDF's own text layer
(`pdftotext`), page by page, as 1 - word edit distance / reference words.
Peak memory is the largest resident set of vantor-ocr over a separate
document of --memory-pages pages.

Each run but the slow installed pipeline is repeated, interleaved, and the
best wall time and the best CPU time are kept: on a shared machine other
work only ever adds time. CPU time (user + system of the children) is the
steadier figure when other processes compete for the two cores.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ocr"))
import fixtures  # noqa: E402


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def env_with(limit):
    env = dict(os.environ)
    env.pop("OMP_THREAD_LIMIT", None)
    if limit:
        env["OMP_THREAD_LIMIT"] = limit
    return env


def reference_texts(pdf, pages):
    out = []
    for i in range(1, pages + 1):
        out.append(subprocess.run(["pdftotext", "-f", str(i), "-l", str(i), pdf, "-"],
                                  capture_output=True, text=True, check=True).stdout)
    return out


def pipeline(pdf, pages, workdir, limit):
    env = env_with(limit)
    texts = []
    for i in range(1, pages + 1):
        base = os.path.join(workdir, "page")
        subprocess.run(["pdftoppm", "-r", "300", "-f", str(i), "-l", str(i), "-singlefile",
                        pdf, base], check=True, env=env)
        proc = subprocess.run(["tesseract", base + ".ppm", "stdout"], capture_output=True,
                              text=True, check=True, env=env)
        texts.append(proc.stdout)
    return texts


def tool(binary, pdf, pages, fast):
    import json
    args = [binary, "--languages", "en-US", "--max-pages", str(pages), pdf]
    if fast:
        args.insert(1, "--fast")
    proc = subprocess.run(args, capture_output=True, text=True, check=True, env=env_with(None))
    return [p["text"] for p in json.loads(proc.stdout)["pages"]]


def measure(name, run, refs, best=None):
    cpu0, t0 = child_cpu(), time.monotonic()
    texts = run()
    wall, cpu = time.monotonic() - t0, child_cpu() - cpu0
    acc = sum(fixtures.word_accuracy(r, t) for r, t in zip(refs, texts)) / len(refs)
    if best:
        wall, cpu = min(wall, best["wall"]), min(cpu, best["cpu"])
    return {"name": name, "pages": len(texts), "wall": wall, "cpu": cpu, "accuracy": acc}


def peak_memory(binary, pdf):
    """Largest resident set of one run, in MB (the rusage of that child alone)."""
    proc = subprocess.Popen([binary, "--languages", "en-US", pdf], stdout=subprocess.DEVNULL,
                            env=env_with(None))
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("vantor-ocr failed on the long document")
    return usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--pages", type=int, default=6)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--memory-pages", type=int, default=200)
    parser.add_argument("--skip-installed", action="store_true",
                        help="leave out the slow pipeline with Tesseract's own threading")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)

    work = tempfile.mkdtemp(prefix="vantor-ocr-bench-")
    try:
        pdf = os.path.join(work, "prose.pdf")
        fixtures.prose_pdf(pdf, opts.pages)
        refs = reference_texts(pdf, opts.pages)
        print(f"document: {opts.pages} Letter pages of prose, "
              f"{sum(len(fixtures.words(r)) for r in refs)} words; "
              f"{os.cpu_count()} CPUs", flush=True)

        runs = [
            ("pipeline, OMP_THREAD_LIMIT=1", lambda: pipeline(pdf, opts.pages, work, "1")),
            ("vantor-ocr accurate", lambda: tool(binary, pdf, opts.pages, False)),
            ("vantor-ocr --fast", lambda: tool(binary, pdf, opts.pages, True)),
        ]
        by = {}
        if not opts.skip_installed:
            name = "pipeline, as installed"
            by[name] = measure(name, lambda: pipeline(pdf, opts.pages, work, None), refs)
        for _ in range(max(1, opts.repeat)):
            for name, run in runs:
                by[name] = measure(name, run, refs, by.get(name))

        print(f"{'run':32} {'pages/s':>8} {'s/page':>7} {'cpu s/page':>10} {'word acc':>9}")
        for name in ["pipeline, as installed"] + [n for n, _ in runs]:
            if name not in by:
                continue
            r = by[name]
            print(f"{name:32} {r['pages'] / r['wall']:8.3f} {r['wall'] / r['pages']:7.2f} "
                  f"{r['cpu'] / r['pages']:10.2f} {100 * r['accuracy']:8.2f}%", flush=True)

        acc, fast = by["vantor-ocr accurate"], by["vantor-ocr --fast"]
        best = by["pipeline, OMP_THREAD_LIMIT=1"]
        for key in ("wall", "cpu"):
            line = (f"speed-ups ({key}): accurate vs pipeline OMP=1 {best[key] / acc[key]:.2f}x; "
                    f"fast vs accurate {acc[key] / fast[key]:.2f}x")
            if "pipeline, as installed" in by:
                line += (f"; accurate vs pipeline as installed "
                         f"{by['pipeline, as installed'][key] / acc[key]:.2f}x")
            print(line)
        print("accuracy: accurate - pipeline %+.2f points; fast - accurate %+.2f points"
              % (100 * (acc["accuracy"] - best["accuracy"]),
                 100 * (fast["accuracy"] - acc["accuracy"])))

        if opts.memory_pages > 0:
            # Short pages keep this part quick; the bitmap and the engine,
            # not the amount of text, set the peak.
            mem_pdf = os.path.join(work, "long.pdf")
            fixtures.prose_pdf(mem_pdf, opts.memory_pages, size=(612, 792), font_size=11,
                               lines_per_page=6)
            t0 = time.monotonic()
            mb = peak_memory(binary, mem_pdf)
            print(f"peak memory, {opts.memory_pages}-page document (accurate): {mb:.0f} MB "
                  f"({time.monotonic() - t0:.0f} s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
