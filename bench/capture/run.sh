#!/usr/bin/env bash
# Screenshot benchmarks on a private 2560x1600 desktop; the build folder holds the agent,
# capture_floor_bench and shot_client. Example: bench/capture/run.sh build/release
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
scripts/desktop --screen 2560x1600 -- /usr/bin/python3 bench/capture/capture_bench.py \
  --agent "$build/bin/vantor-agent" --floor "$build/bench/capture/capture_floor_bench" \
  --client "$build/bench/capture/shot_client" "${@:2}"
