#!/usr/bin/env bash
# Fails when a shared object exports a symbol that belongs to no name on the allow-list (a class or
# function of the public API), or when a name on the list is exported by none of them. Symbols of
# the standard library's templates, instantiated over public types, come along as weak symbols and
# are the C++ runtime's business.
# Usage: check-exported-symbols.sh ALLOW-LIST SHARED-OBJECT...
set -euo pipefail
allow_list=$1
shift

symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
for library in "$@"; do
    # "library <tab> type <tab> owner <tab> symbol", demangled; the owner is the symbol's first name.
    nm -D --defined-only "$library" | awk '{ $1 = ""; sub(/^ /, ""); print }' | c++filt |
        sed -E 's/^([^ ]+) (.*)$/\1\t\2/' |
        awk -F'\t' -v lib="$(basename "$library")" '{
            owner = $2
            sub(/^(vtable for |typeinfo for |typeinfo name for |VTT for |construction vtable for [^ ]+ |(non-)?virtual thunk to |guard variable for )/, "", owner)
            match(owner, /^[A-Za-z_0-9]+/)
            print lib "\t" $1 "\t" substr(owner, RSTART, RLENGTH) "\t" $2
        }' >>"$symbols"
done

awk -F'\t' -v list="$allow_list" '
    FILENAME == list { if ($0 !~ /^[ \t]*(#|$)/) allowed[$1] = 1; next }
    {
        if ($3 ~ /^(_end|_edata|__bss_start|_init|_fini)$/) next
        seen[$3] = 1
        if ($3 ~ /^(std|__gnu_cxx)$/ && $2 ~ /^[VWu]$/) next
        if (!($3 in allowed)) {
            printf "%s exports %s, which is not public API (add %s to %s only if it is)\n", $1, $4, $3, list
            bad = 1
        }
    }
    END {
        for (name in allowed) if (!(name in seen)) {
            printf "%s is on %s but no library exports it: is its KQ_EXPORT mark missing?\n", name, list
            bad = 1
        }
        if (!bad) print "every exported symbol is public API"
        exit bad
    }' "$allow_list" "$symbols"
