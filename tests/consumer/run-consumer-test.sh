#!/usr/bin/env bash
# Uses the library the way another project would: every code block of docs/embedding.md is built out
# of the tree against an installed copy, once through the CMake package and once through pkg-config,
# and run; the guide's host draws a known screen with a cursor, and its window image is checked.
#
#   run-consumer-test.sh prefix BUILD_DIR   installs BUILD_DIR into a temporary prefix, moves the prefix
#                                           elsewhere, and builds against it there
#   run-consumer-test.sh deb BUILD_DIR      builds the Debian package, installs it with dpkg, builds
#                                           against the system's copy, and removes the package again
set -euo pipefail
mode=$1
build_dir=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
guide=$source_dir/docs/embedding.md
work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
# Every step is bounded, so a hang fails the run instead of holding it.
bounded() { timeout 300 "$@"; }

# The guide's blocks: block-N.cpp in order, CMakeLists.txt, and the pkg-config command line.
awk -v dir="$work" '
    /^```cpp$/ { n++; out = sprintf("%s/block-%d.cpp", dir, n); next }
    /^```cmake$/ { out = dir "/CMakeLists.txt"; next }
    /^```sh$/ { out = dir "/pkg-config-command"; next }
    /^```$/ { out = ""; next }
    out != "" { print > out }
' "$guide"
blocks=("$work"/block-*.cpp)
[ -f "$work/CMakeLists.txt" ] && [ -f "$work/pkg-config-command" ] && [ ${#blocks[@]} -ge 1 ] || {
    echo "docs/embedding.md lacks its cmake, sh or cpp blocks" >&2
    exit 1
}

# The host saves its window image as a PPM; these pixels (x y r g b) are the screen it draws: the
# background, the changed rectangle, and the white cursor whose hotspot is on the pointer.
check_window_image() {
    local image=$1 header width
    header=$(head -n 3 "$image" | wc -c)
    width=$(sed -n 2p "$image" | cut -d' ' -f1)
    while read -r x y r g b; do
        got=$(od -An -tu1 -j $((header + (y * width + x) * 3)) -N3 "$image" | xargs)
        if [ "$got" != "$r $g $b" ]; then
            echo "window pixel ($x, $y) is ($got), expected ($r $g $b)" >&2
            return 1
        fi
    done <<'PIXELS'
50 50 144 96 48
150 150 144 96 48
250 50 32 64 224
201 21 32 64 224
199 50 144 96 48
100 120 255 255 255
108 128 255 255 255
97 117 144 96 48
110 130 144 96 48
PIXELS
}

# Builds each block as the guide says, and runs it.
build_and_run() {
    local how=$1 project=$work/$1
    mkdir -p "$project"
    cp "$work/CMakeLists.txt" "$project/"
    local i=0
    for block in "${blocks[@]}"; do
        i=$((i + 1))
        cp "$block" "$project/main.cpp"
        if [ "$how" = cmake ]; then
            if [ $i -eq 1 ]; then
                bounded cmake -S "$project" -B "$project/build" -DCMAKE_BUILD_TYPE=Release \
                    ${KQ_CONSUMER_PREFIX:+-DCMAKE_PREFIX_PATH="$KQ_CONSUMER_PREFIX"} >"$work/log" 2>&1 ||
                    { cat "$work/log"; return 1; }
            fi
            bounded cmake --build "$project/build" >"$work/log" 2>&1 || { cat "$work/log"; return 1; }
            program=$project/build/remote-screen-host
        else
            (cd "$project" && bounded bash "$work/pkg-config-command") >"$work/log" 2>&1 ||
                { cat "$work/log"; return 1; }
            program=$project/remote-screen-host
        fi
        if [ $i -eq 1 ]; then
            bounded "$program" "$project/window.ppm"
            check_window_image "$project/window.ppm"
            if [ -n "${DISPLAY:-}" ]; then
                bounded "$program" --on-screen >/dev/null
            fi
        else
            bounded "$program" >/dev/null || { echo "block $i of the guide failed ($how)" >&2; return 1; }
        fi
        echo "guide block $i builds with $how and runs"
    done
}

# Each installed header compiles by itself: none needs a header that is not installed.
check_headers() {
    local include=$1
    (cd "$include" && find KQDrawing Platform -name '*.h' | sort) |
        xargs -P 4 -I{} sh -c "printf '#include <{}>\n' | g++ -std=c++20 -fsyntax-only -I'$include' -x c++ - ||
                                 { echo 'installed header {} does not compile by itself' >&2; exit 255; }"
    echo "every installed header compiles by itself"
}

case $mode in
prefix)
    bounded cmake --install "$build_dir" --prefix "$work/staged" >/dev/null
    # A prefix moved after installing still works: nothing in it names the place it was put.
    mv "$work/staged" "$work/moved"
    if grep -rqF "$work/staged" "$work/moved" || grep -rqF "$build_dir" "$work/moved"; then
        echo "the installed files name the build tree or the install prefix:" >&2
        grep -rlF -e "$work/staged" -e "$build_dir" "$work/moved" >&2
        exit 1
    fi
    check_headers "$work/moved/include"
    export KQ_CONSUMER_PREFIX=$work/moved
    export PKG_CONFIG_PATH=$work/moved/lib/pkgconfig
    build_and_run cmake
    # pkg-config gives no run path: the loader is told where the moved prefix is.
    LD_LIBRARY_PATH=$work/moved/lib build_and_run pkg-config
    ;;
deb)
    rm -f "$build_dir"/kqdrawing_*.deb
    bounded cmake --build "$build_dir" --target package >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
    deb=$(ls "$build_dir"/kqdrawing_*.deb)
    dpkg-deb --field "$deb" Package Version Depends
    trap 'dpkg -r kqdrawing >/dev/null 2>&1 || true; cleanup' EXIT
    bounded dpkg -i "$deb" >/dev/null
    unset PKG_CONFIG_PATH
    build_and_run cmake
    build_and_run pkg-config
    dpkg -r kqdrawing >/dev/null
    echo "the package installs, serves the guide's host and removes cleanly"
    ;;
*)
    echo "usage: $0 prefix|deb BUILD_DIR" >&2
    exit 2
    ;;
esac
