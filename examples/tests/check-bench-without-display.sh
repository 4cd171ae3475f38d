#!/usr/bin/env bash
# Without an X display the benchmark program leaves out the on-screen benchmarks and says so in one
# line, instead of reporting each of their cases as an error.
set -euo pipefail
bench=${1:?usage: check-bench-without-display.sh KQDRAWING_BENCH}
out=$(env -u DISPLAY "$bench" --benchmark_filter=showWindowImage 2>&1 || true)
if grep -q "ERROR OCCURRED" <<<"$out"; then
    echo "the on-screen benchmarks ran and failed without a display:"; echo "$out"; exit 1
fi
skips=$(grep -c "skipping the on-screen benchmarks" <<<"$out" || true)
if [ "$skips" != 1 ]; then
    echo "expected one line saying the on-screen benchmarks are skipped, got $skips:"; echo "$out"; exit 1
fi
echo "without a display: $(grep "skipping" <<<"$out")"
