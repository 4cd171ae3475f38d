#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target for a bounded time, starting from its
# committed seeds and regression inputs. New inputs go to a working corpus in the build tree; a
# crash or a broken invariant leaves its input in build/fuzz/findings/<target>/ and fails the run.
# Such an input belongs in tests/fuzz/regressions/<target>/, where the normal suite replays it.
#
# KQ_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${KQ_FUZZ_SECONDS:-30}
jobs=${JOBS:-6}
targets=(geometry:KQGeometryFuzzer update:KQUpdateFuzzer cursor:KQCursorFuzzer view:KQViewFuzzer vnc:KQVncFuzzer)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
total=0
for entry in "${targets[@]}"; do
    name=${entry%%:*}
    binary=build/fuzz/fuzz/${entry#*:}
    if [ ! -x "$binary" ]; then
        echo "=== fuzz $name: not built, skipped"
        continue
    fi
    work=build/fuzz/corpus/$name
    findings=build/fuzz/findings/$name
    mkdir -p "$work" "$findings"
    seeds=()
    for folder in "tests/fuzz/corpus/$name" "tests/fuzz/regressions/$name"; do
        [ -d "$folder" ] && seeds+=("$folder")
    done
    log=build/fuzz/$name.log
    echo "=== fuzz $name for ${seconds}s"
    if "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "    $runs executions, corpus $(ls "$work" | wc -l) inputs"
        total=$((total + ${runs:-0}))
    else
        failed=1
        echo "    FAILED; the input is in $findings/:"
        grep -v '^#\|^INFO' "$log" | head -60
    fi
done
echo "=== fuzz: $total executions in all"
exit $failed
