#!/usr/bin/env bash
# Fails when a shared object exports a symbol that belongs to no name on the allow-list (a class or
# function of the public API), or when a name on the list is exported by none of them. Symbols of
# the standard library's templates, instantiated over public types, come along as weak symbols and
# are the C++ runtime's business.
# Usage: check-exported-symbols.sh ALLOW-LIST SHARED-OBJECT...
set -euo pipefail
allow_list=$1
shift

allowed=$(grep -v '^\s*\(#\|$\)' "$allow_list" | sort -u)
status=0
seen=""
for library in "$@"; do
    # "type name", demangled; the loader's own markers are left out.
    while read -r type name; do
        case "$name" in _end | _edata | __bss_start | _init | _fini) continue ;; esac
        owner=$(sed -E 's/^(vtable for |typeinfo for |typeinfo name for |VTT for |construction vtable for [^ ]+ |(non-)?virtual thunk to |guard variable for )//; s/^([A-Za-z_0-9]+).*/\1/' <<<"$name")
        if [ "$owner" = std ] || [ "$owner" = __gnu_cxx ]; then
            case "$type" in V | W | u) continue ;; esac
        fi
        if ! grep -qxF "$owner" <<<"$allowed"; then
            echo "$(basename "$library") exports '$name', which is not public API (add its owner '$owner' to $allow_list only if it is)"
            status=1
        fi
        seen+="$owner"$'\n'
    done < <(nm -D --defined-only "$library" | awk '{ $1 = ""; print }' | c++filt | sed 's/^ //')
done
while read -r name; do
    if ! grep -qxF "$name" <<<"$seen"; then
        echo "'$name' is on the allow-list but no library exports it: is its KQ_EXPORT mark missing?"
        status=1
    fi
done <<<"$allowed"
[ $status -eq 0 ] && echo "every exported symbol of $# libraries is public API"
exit $status
