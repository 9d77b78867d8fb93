#!/usr/bin/env bash
# Runs the vantor-ocr benchmark against the pdftoppm + tesseract pipeline.
# usage: bench/ocr/run.sh <path to vantor-ocr> [--pages N] [--memory-pages N] [--skip-installed]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$here/ocr_bench.py" "$@"
