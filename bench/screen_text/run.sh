#!/usr/bin/env bash
# Screen text in two scripts: captures the corpus of GTK windows on a private 1280x800
# desktop, then reads it every way screen_text_bench knows. The build folder holds the agent
# and screen_text_bench. Example: bench/screen_text/run.sh build/release [--rounds N] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
corpus=$(mktemp -d "${TMPDIR:-/tmp}/screen-text-corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
scripts/desktop --screen 1280x800 -- /usr/bin/python3 bench/screen_text/corpus.py \
  --agent "$build/bin/vantor-agent" --out "$corpus"
OMP_THREAD_LIMIT=1 "$build/bench/screen_text/screen_text_bench" "$corpus" "${@:2}"
