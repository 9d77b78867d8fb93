"""Compares vantor-ocr with the pipeline a user would otherwise script:
`pdftoppm -r 300` then the `tesseract` command, page by page.

usage: ocr_bench.py <path to vantor-ocr> [--pages N] [--repeat N] [--memory-pages N]
                    [--skip-installed]

All runs read the same Letter PDFs, one of --pages pages for each kind of
page in the corpus (corpus.py): small print as documentation has it (code
listings in 8 and 9 pt monospace, two columns of 8-pt prose), tables of
8-pt cells, real prose in DejaVu Serif 10.5 pt, and pages of typeset
manuals that Debian ships (Texinfo and LaTeX output). Time and word F1 (over
the multisets of words, against the PDF's own text layer, `pdftotext`) are
given for each kind and for all pages. vantor-ocr runs with one worker and
with as many as there are CPUs; the pipeline reads one page at a time. Peak
memory is the largest resident set of vantor-ocr over a separate document
of --memory-pages pages.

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
import corpus  # noqa: E402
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


def measure(run, parts, refs, best=None):
    """Runs run(pdf, pages) on each kind's document; per kind the wall and CPU
    time (the best so far kept) and the mean word F1 over its pages."""
    out = {}
    for kind, pdf in parts.items():
        cpu0, t0 = child_cpu(), time.monotonic()
        texts = run(pdf, len(refs[kind]))
        wall, cpu = time.monotonic() - t0, child_cpu() - cpu0
        f1 = [fixtures.word_f1(r, t) for r, t in zip(refs[kind], texts)]
        if best:
            wall, cpu = min(wall, best[kind]["wall"]), min(cpu, best[kind]["cpu"])
        out[kind] = {"pages": len(texts), "wall": wall, "cpu": cpu, "f1": sum(f1) / len(f1)}
    out["all"] = {key: sum(out[k][key] for k in parts) for key in ("pages", "wall", "cpu")}
    out["all"]["f1"] = sum(out[k]["f1"] for k in parts) / len(parts)
    return out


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
    parser.add_argument("--pages", type=int, default=5, help="pages of each kind")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--memory-pages", type=int, default=200)
    parser.add_argument("--skip-installed", action="store_true",
                        help="leave out the slow pipeline with Tesseract's own threading")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.binary)

    work = tempfile.mkdtemp(prefix="vantor-ocr-bench-")
    try:
        parts = corpus.build(work, opts.pages)
        refs = {kind: corpus.truth(pdf, opts.pages) for kind, pdf in parts.items()}
        cpus = len(os.sched_getaffinity(0))
        words = sum(len(fixtures.words(r)) for texts in refs.values() for r in texts)
        print(f"corpus: {opts.pages} Letter pages of each kind ({', '.join(parts)}), "
              f"{words} words; {cpus} CPUs; load average {os.getloadavg()[0]:.1f}", flush=True)

        runs = [("pipeline, OMP_THREAD_LIMIT=1",
                 lambda pdf, n: pipeline(pdf, n, work, "1"))]
        for fast in (False, True):
            for jobs in sorted({1, cpus}):
                level = "--fast" if fast else "accurate"
                runs.append((f"vantor-ocr {level}, {jobs} worker" + ("s" if jobs > 1 else ""),
                             lambda pdf, n, fast=fast, jobs=jobs: tool(binary, pdf, n, fast,
                                                                       jobs)))
        by = {}
        if not opts.skip_installed:
            name = "pipeline, as installed"
            by[name] = measure(lambda pdf, n: pipeline(pdf, n, work, None), parts, refs)
        for _ in range(max(1, opts.repeat)):
            for name, run in runs:
                by[name] = measure(run, parts, refs, by.get(name))

        names = [n for n in ["pipeline, as installed"] + [n for n, _ in runs] if n in by]
        for kind in list(parts) + ["all"]:
            print(f"\n{kind}: {by[names[0]][kind]['pages']} pages")
            print(f"  {'run':36} {'pages/s':>8} {'s/page':>7} {'cpu s/page':>10} {'F1':>6}")
            for name in names:
                r = by[name][kind]
                print(f"  {name:36} {r['pages'] / r['wall']:8.3f} {r['wall'] / r['pages']:7.2f} "
                      f"{r['cpu'] / r['pages']:10.2f} {100 * r['f1']:6.2f}", flush=True)

        one, many = by["vantor-ocr accurate, 1 worker"], by.get(f"vantor-ocr accurate, {cpus} workers")
        fast_one = by["vantor-ocr --fast, 1 worker"]
        fast_many = by.get(f"vantor-ocr --fast, {cpus} workers")
        best = by["pipeline, OMP_THREAD_LIMIT=1"]["all"]
        line = (f"\nspeed-ups (wall, all pages): accurate 1 worker vs pipeline OMP=1 "
                f"{best['wall'] / one['all']['wall']:.2f}x")
        if many:
            line += f"; accurate {cpus} workers vs 1 {one['all']['wall'] / many['all']['wall']:.2f}x"
            line += (f"; fast {cpus} workers vs 1 "
                     f"{fast_one['all']['wall'] / fast_many['all']['wall']:.2f}x")
        if "pipeline, as installed" in by:
            line += (f"; accurate 1 worker vs pipeline as installed "
                     f"{by['pipeline, as installed']['all']['wall'] / one['all']['wall']:.2f}x")
        print(line)
        print("fast vs accurate, 1 worker, per kind: " + "; ".join(
            f"{k} {one[k]['cpu'] / fast_one[k]['cpu']:.2f}x CPU, "
            f"F1 {100 * (fast_one[k]['f1'] - one[k]['f1']):+.2f}" for k in list(parts) + ["all"]))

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
