#!/usr/bin/env bash
# Runs one fuzz target for SECONDS on its seed corpus (new inputs go to a
# scratch folder, so the seeds stay as they are). A crash leaves its input in
# BUILD_DIR/artifacts and fails the run.
# Usage: run_fuzz_target.sh BUILD_DIR TARGET SECONDS [libFuzzer options...]
set -euo pipefail
build="$1"
target="$2"
seconds="$3"
shift 3
scratch="$build/corpus/$target"
mkdir -p "$scratch" "$build/artifacts"
exec "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$@" "$scratch" "$build/seeds/$target"
