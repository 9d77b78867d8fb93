"""Compares vantor-ocr with the pipeline a user would otherwise script:
`pdftoppm -r 300` then the `tesseract` command, page by page.

usage: ocr_bench.py <path to vantor-ocr> [--pages N] [--repeat N] [--memory-pages N]
                    [--skip-installed]

All runs read the same Letter PDF: half of it small print as documentation
has it (code listings in 8 and 9 pt monospace, a table of 8-pt cells, two
columns of 8-pt prose), half real prose in DejaVu Serif 11 pt. Word F1 (over
the multisets of words) is measured against the PDF's own text layer
(`pdftotext`), page by page, and given for each kind. vantor-ocr runs with
one worker and with as many as there are CPUs; the pipeline reads one page
at a time. Peak memory is the largest resident set of vantor-ocr over a
separate document of --memory-pages pages.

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


def tool(binary, pdf, pages, fast, jobs):
    import json
    args = [binary, "--languages", "en-US", "--max-pages", str(pages), "--jobs", str(jobs), pdf]
    if fast:
        args.insert(1, "--fast")
    proc = subprocess.run(args, capture_output=True, text=True, check=True, env=env_with(None))
    return [p["text"] for p in json.loads(proc.stdout)["pages"]]


def measure(name, run, refs, small, best=None):
    cpu0, t0 = child_cpu(), time.monotonic()
    texts = run()
    wall, cpu = time.monotonic() - t0, child_cpu() - cpu0
    f1 = [fixtures.word_f1(r, t) for r, t in zip(refs, texts)]
    if best:
        wall, cpu = min(wall, best["wall"]), min(cpu, best["cpu"])
    return {"name": name, "pages": len(texts), "wall": wall, "cpu": cpu,
            "small": sum(f1[:small]) / small, "prose": sum(f1[small:]) / (len(f1) - small)}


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
    parser.add_argument("--pages", type=int, default=20, help="pages in all, half small print")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--memory-pages", type=int, default=200)
    parser.add_argument("--skip-installed", action="store_true",
                        help="leave out the slow pipeline with Tesseract's own threading")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)

    work = tempfile.mkdtemp(prefix="vantor-ocr-bench-")
    try:
        small = opts.pages // 2
        parts = [os.path.join(work, "small.pdf"), os.path.join(work, "prose.pdf")]
        fixtures.small_print_pdf(parts[0], small)
        fixtures.prose_pdf(parts[1], opts.pages - small)
        pdf = os.path.join(work, "document.pdf")
        subprocess.run(["pdfunite", *parts, pdf], check=True)
        refs = reference_texts(pdf, opts.pages)
        cpus = len(os.sched_getaffinity(0))
        print(f"document: {opts.pages} Letter pages ({small} small print, "
              f"{opts.pages - small} prose), {sum(len(fixtures.words(r)) for r in refs)} words; "
              f"{cpus} CPUs; load average {os.getloadavg()[0]:.1f}", flush=True)

        runs = [("pipeline, OMP_THREAD_LIMIT=1", lambda: pipeline(pdf, opts.pages, work, "1"))]
        for fast in (False, True):
            for jobs in sorted({1, cpus}):
                level = "--fast" if fast else "accurate"
                runs.append((f"vantor-ocr {level}, {jobs} worker" + ("s" if jobs > 1 else ""),
                             lambda fast=fast, jobs=jobs: tool(binary, pdf, opts.pages, fast, jobs)))
        by = {}
        if not opts.skip_installed:
            name = "pipeline, as installed"
            by[name] = measure(name, lambda: pipeline(pdf, opts.pages, work, None), refs, small)
        for _ in range(max(1, opts.repeat)):
            for name, run in runs:
                by[name] = measure(name, run, refs, small, by.get(name))

        print(f"{'run':36} {'pages/s':>8} {'s/page':>7} {'cpu s/page':>10} "
              f"{'F1 small':>9} {'F1 prose':>9}")
        for name in ["pipeline, as installed"] + [n for n, _ in runs]:
            if name not in by:
                continue
            r = by[name]
            print(f"{name:36} {r['pages'] / r['wall']:8.3f} {r['wall'] / r['pages']:7.2f} "
                  f"{r['cpu'] / r['pages']:10.2f} {100 * r['small']:9.2f} {100 * r['prose']:9.2f}",
                  flush=True)

        one, many = "vantor-ocr accurate, 1 worker", f"vantor-ocr accurate, {cpus} workers"
        fast_one = "vantor-ocr --fast, 1 worker"
        best = by["pipeline, OMP_THREAD_LIMIT=1"]
        line = f"speed-ups (wall): accurate 1 worker vs pipeline OMP=1 {best['wall'] / by[one]['wall']:.2f}x"
        if many in by:
            line += f"; accurate {cpus} workers vs 1 {by[one]['wall'] / by[many]['wall']:.2f}x"
            fast_many = f"vantor-ocr --fast, {cpus} workers"
            line += f"; fast {cpus} workers vs 1 {by[fast_one]['wall'] / by[fast_many]['wall']:.2f}x"
        line += f"; fast vs accurate (CPU) {by[one]['cpu'] / by[fast_one]['cpu']:.2f}x"
        if "pipeline, as installed" in by:
            line += (f"; accurate 1 worker vs pipeline as installed "
                     f"{by['pipeline, as installed']['wall'] / by[one]['wall']:.2f}x")
        print(line)
        print("F1 fast - accurate: small print %+.2f points, prose %+.2f points"
              % (100 * (by[fast_one]["small"] - by[one]["small"]),
                 100 * (by[fast_one]["prose"] - by[one]["prose"])))

        if opts.memory_pages > 0:
            # Short pages keep this part quick; the bitmap and the engine,
            # not the amount of text, set the peak.
            mem_pdf = os.path.join(work, "long.pdf")
            fixtures.prose_pdf(mem_pdf, opts.memory_pages, size=(612, 792), font_size=11,
                               lines_per_page=6)
            t0 = time.monotonic()
            mb = peak_memory(binary, mem_pdf)
            print(f"peak memory, {opts.memory_pages}-page document (accurate, {cpus} workers): "
                  f"{mb:.0f} MB "
                  f"({time.monotonic() - t0:.0f} s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
