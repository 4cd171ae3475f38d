#!/usr/bin/env bash
# A fuzzing campaign: each libFuzzer target runs for a given time on several processes at once,
# starting from its committed corpus and regression inputs; what it found is then minimised with
# -merge=1 into the committed corpus (the named seeds stay, and only inputs that add coverage are
# added), and the executions and coverage (libFuzzer's cov: and ft:) before and after are printed
# per target. A crash or a broken invariant leaves its input in build/fuzz/findings/<target>/ and
# fails the campaign; such an input belongs in tests/fuzz/regressions/<target>/ under a name that
# says what it shows.
#
#   tests/fuzz/campaign.sh [--seconds N] [--jobs N] [--commit] [target...]
#
# --seconds: time per target (default 3600); --jobs: processes per target (default all cores);
# --commit: commit the minimised corpora. Targets: geometry update cursor view vnc (default all).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=3600
jobs=$(nproc)
commit=0
chosen=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --commit) commit=1; shift ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "campaign.sh: unknown option $1" >&2; exit 1 ;;
    *) chosen+=("$1"); shift ;;
    esac
done

declare -A binaries=([geometry]=KQGeometryFuzzer [update]=KQUpdateFuzzer [cursor]=KQCursorFuzzer
                     [view]=KQViewFuzzer [vnc]=KQVncFuzzer)
[ ${#chosen[@]} -gt 0 ] || chosen=(geometry update cursor view vnc)
for name in "${chosen[@]}"; do
    [ -n "${binaries[$name]:-}" ] || { echo "campaign.sh: no target named $name" >&2; exit 1; }
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The coverage a corpus reaches, as "cov: N ft: N" from a pass over it without mutation.
coverage() {
    local binary=$1; shift
    "$binary" -runs=0 "$@" 2>&1 | sed -n 's/.*INITED.*\(cov: [0-9]*\) \(ft: [0-9]*\).*/\1 \2/p' | tail -1
}

failed=0
summary=()
for name in "${chosen[@]}"; do
    binary=build/fuzz/fuzz/${binaries[$name]}
    committed=tests/fuzz/corpus/$name
    regressions=tests/fuzz/regressions/$name
    work=build/fuzz/campaign/$name
    findings=build/fuzz/findings/$name
    log=build/fuzz/campaign-$name.log
    rm -rf "$work"
    mkdir -p "$work" "$findings" "$committed"
    seeds=("$committed")
    [ -d "$regressions" ] && seeds+=("$regressions")

    before=$(coverage "$binary" "${seeds[@]}")
    echo "=== $name: ${seconds}s on $jobs processes, from $(ls "$committed" | wc -l) committed inputs ($before)"
    # -fork runs the processes and merges what each finds into the first corpus as it goes; a crash
    # does not end the others (-ignore_crashes), it is kept in the findings.
    "$binary" -fork="$jobs" -ignore_crashes=1 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$log" 2>&1 || true
    executions=$(sed -n 's/^#\([0-9]*\):.*/\1/p' "$log" | tail -1)
    crashes=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)

    # Minimise: the committed inputs are kept as they are, and of everything found only what adds
    # coverage to them is added, under libFuzzer's content names.
    merged=build/fuzz/campaign/$name.merged
    rm -rf "$merged"
    cp -r "$committed" "$merged"
    "$binary" -merge=1 "$merged" "$work" >>"$log" 2>&1
    added=$(($(ls "$merged" | wc -l) - $(ls "$committed" | wc -l)))
    cp -n "$merged"/* "$committed"/
    after=$(coverage "$binary" "$committed" "${seeds[@]:1}")
    line="$name: ${executions:-0} executions; before $before; after $after; $added inputs added; $crashes findings"
    echo "    $line"
    summary+=("$line")
    if [ "$crashes" -gt 0 ]; then
        failed=1
        echo "    findings in $findings/:"
        find "$findings" -type f | sed 's/^/      /'
    fi
done

echo "=== campaign"
printf '%s\n' "${summary[@]}"
if [ "$commit" = 1 ] && [ -n "$(git status --porcelain tests/fuzz/corpus)" ]; then
    git add tests/fuzz/corpus
    git commit -q -m "Keep the inputs a ${seconds}s fuzzing campaign found that add coverage" -m "$(printf '%s\n' "${summary[@]}")"
    echo "committed the minimised corpora"
fi
exit $failed
