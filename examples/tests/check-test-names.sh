#!/usr/bin/env bash
# Every test of the build has a name a person can read on one line: no dumps of a parameter's bytes,
# no bare case numbers, nothing too long for a terminal and a failure list.
set -euo pipefail
build=${1:?usage: check-test-names.sh BUILD_DIR}
names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "no tests listed in $build"; exit 1; }
bad=$(grep -E 'byte object|GetParam|TypeParam|/[0-9]+$|^.{161,}$' <<<"$names" || true)
if [ -n "$bad" ]; then
    echo "these test names are not readable (give the case a name as the fourth argument of"
    echo "INSTANTIATE_TEST_SUITE_P, shorter than 160 characters in all):"
    echo "$bad"
    exit 1
fi
echo "$(wc -l <<<"$names") test names, all readable"
