#!/usr/bin/env bash
# Checks that the project's static libraries link one way only.
#
# Usage: scripts/layercheck.sh [-v] BUILD_DIR
#
# The order of the layers is the README's layout table (bottom first, one
# row a layer, the layer's name in backquotes in the first cell): this
# script reads it from there, so the order is written down once.  For each
# library libroq_<layer>.a under BUILD_DIR it takes the symbols the library
# leaves undefined (`nm -u`), drops those that the library defines itself,
# and looks up which other project library defines each of the rest.  A
# symbol that resolves only in a library on the same line or above is an
# upward (or sideways) reference: it is printed with both libraries, and the
# check fails.  A symbol with a strong definition is owned by the library
# that holds it; one defined only weakly (inline functions, templates) is
# fine as long as some library below defines it too.
#
# A symbol that no project library defines must come from the system: the
# shared libraries the project's programs load (ldd) and the compiler's
# own runtime libraries.  One found nowhere (a library calling into a
# program's main file, say) fails the check, as does a library archive
# without members or without a defined symbol.
#
# The README's "Owned writers" table names functions that only some layers
# may call (the stores behind read-only names of process-wide state): a
# call from any other library fails the check.
#
# -v also lists the references that go down (the allowed ones), counted for
# each pair of libraries.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
verbose=0
if [ "${1:-}" = -v ]; then
    verbose=1
    shift
fi
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 [-v] BUILD_DIR" >&2
    exit 2
fi
build=$1

mapfile -t order < <(awk '
    /^## / { inLayout = ($0 == "## Layout") }
    inLayout && /^\| *`[a-z0-9_]+` *\|/ {
        split($0, cell, "|")
        name = cell[2]
        gsub(/[ `]/, "", name)
        print name
    }' "$top/README.md")
if ((${#order[@]} < 2)); then
    echo "layercheck: no layer table found in the Layout section of README.md" >&2
    exit 2
fi

# One line an owned function: its name, then the layers that may call it.
mapfile -t owned < <(awk '
    /^## / { inOwned = ($0 == "## Owned writers") }
    inOwned && /^\| *`[A-Za-z0-9_]+` *\|/ {
        split($0, cell, "|")
        name = cell[2]
        gsub(/[ `]/, "", name)
        layers = cell[3]
        gsub(/,/, " ", layers)
        gsub(/^ +| +$/, "", layers)
        print name " " layers
    }' "$top/README.md")

declare -A rank path
for i in "${!order[@]}"; do
    if [ -n "${rank[${order[$i]}]:-}" ]; then
        echo "layercheck: layer ${order[$i]} is named twice in README.md" >&2
        exit 2
    fi
    rank[${order[$i]}]=$i
done

# Every project library in the build must have its line in the table, and
# every layer of the table must be built.
status=0
while IFS= read -r lib; do
    name=$(basename "$lib" .a)
    name=${name#libroq_}
    if [ -z "${rank[$name]:-}" ]; then
        echo "layercheck: $lib is not a layer of README.md's layout table" >&2
        status=2
    elif [ -n "${path[$name]:-}" ]; then
        echo "layercheck: two libraries named libroq_$name.a: ${path[$name]} and $lib" >&2
        status=2
    else
        path[$name]=$lib
    fi
done < <(find "$build" -name 'libroq_*.a' -not -path '*/CMakeFiles/*' | sort)
for name in "${order[@]}"; do
    if [ -z "${path[$name]:-}" ]; then
        echo "layercheck: libroq_$name.a not found under $build" >&2
        status=2
    fi
done
((status == 0)) || exit $status

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each archive's global symbols, read once: what it defines and what it
# leaves undefined.  An archive without a defined symbol is a library whose
# sources were dropped or never built.
for name in "${order[@]}"; do
    nm -g "${path[$name]}" 2>/dev/null >"$work/nm.$name" || true
    if ! awk 'NF == 3 { found = 1; exit } END { exit !found }' "$work/nm.$name"; then
        echo "layercheck: ${path[$name]} is empty (no member or no defined symbol)" >&2
        status=1
    fi
done

# The symbols the system provides: the shared libraries the built programs
# load, and the compiler's runtime libraries even when no program is built.
# The programs' own dynamic sections name what they load (read in one pass,
# without running the loader on each program); the loader then names, once
# for each of those libraries, what they load in turn.
{
    cxx=${CXX:-c++}
    for lib in libstdc++.so libgcc_s.so.1 libc.so.6 libm.so.6 libasan.so libubsan.so; do
        f=$("$cxx" -print-file-name="$lib" 2>/dev/null || true)
        [ -n "$f" ] && [ -f "$f" ] && readlink -f "$f"
    done
    find "$build" -type f -perm -u+x -not -path '*/CMakeFiles/*' -print0 |
        xargs -0 -r readelf -d 2>/dev/null |
        awk '/\(NEEDED\)/ { gsub(/[][]/, "", $5); print $5 }' | sort -u >"$work/needed"
    ldconfig -p | awk -v needed="$work/needed" '
        BEGIN { while ((getline n < needed) > 0) want[n] = 1 }
        $1 in want && $NF ~ /^\// && !($1 in found) { found[$1] = 1; print $NF }' |
        while IFS= read -r lib; do
            readlink -f "$lib"
            ldd "$lib" 2>/dev/null |
                awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
        done
} | sort -u >"$work/syslibs"
while IFS= read -r lib; do
    nm -D --defined-only "$lib" 2>/dev/null | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }'
done <"$work/syslibs" | sort -u >"$work/system"
# Names the linker itself or the start files provide.
printf '%s\n' __dso_handle _GLOBAL_OFFSET_TABLE_ _DYNAMIC __ehdr_start __executable_start \
    _edata _end __bss_start __TMC_END__ >>"$work/system"
# One record a line: layer, rank, kind (D strong definition, W weak
# definition, U undefined), mangled symbol.
for name in "${order[@]}"; do
    # A library's definitions come before what it leaves undefined: the
    # check below skips an undefined symbol the same library defines.
    awk -v n="$name" -v r="${rank[$name]}" '
        NF == 3 && $2 ~ /^[TDBRCGSi]$/ { print n, r, "D", $3 }
        NF == 3 && $2 ~ /^[WVu]$/ { print n, r, "W", $3 }
        NF == 2 && $1 == "U" { undef[++nu] = n " " r " U " $2 }
        END { for (i = 1; i <= nu; i++) print undef[i] }' "$work/nm.$name"
done >"$work/symbols"

printf '%s\n' "${owned[@]}" >"$work/owned"
awk -v verbose=$verbose -v found="$work/found" -v sysfile="$work/system" \
    -v ownedfile="$work/owned" '
    BEGIN {
        while ((getline line < sysfile) > 0) sys[line] = 1
        close(sysfile)
        while ((getline line < ownedfile) > 0) {
            if (split(line, f, " ") < 2) continue
            nOwned++
            ownedName[nOwned] = f[1]
            for (k = 2; k in f; k++) mayCall[nOwned, f[k]] = 1
        }
        close(ownedfile)
    }
    # The C name, or a C++ function at namespace scope (_Z<length><name>).
    function isOwned(sym, i,  n) {
        n = ownedName[i]
        return sym == n || index(sym, "_Z" length(n) n) == 1
    }
    $3 == "D" || $3 == "W" {
        own[$1 SUBSEP $4] = 1
        if ($3 == "D") strong[$4] = strong[$4] " " $1 ":" $2
        else weak[$4] = weak[$4] " " $1 ":" $2
        next
    }
    {
        if (((ref = $1 SUBSEP $4) in seen) || (ref in own)) next
        seen[ref] = 1
        users[++nRef] = $1 " " $2 " " $4
        for (i = 1; i <= nOwned; i++)
            if (isOwned($4, i) && !((i, $1) in mayCall)) {
                print "owned: libroq_" $1 " uses " ownedName[i] ", which only its owners may call"
                notOwner[$1]++
                bad++
            }
    }
    END {
        for (i = 1; i <= nRef; i++) {
            split(users[i], u, " ")
            sym = u[3]
            defs = (sym in strong) ? strong[sym] : weak[sym]
            if (defs == "") {
                if ((sym in sys) || sym ~ /^__(start|stop)_/) continue
                print "undefined: libroq_" u[1] " uses " sym ", which no library defines"
                missing[u[1]]++
                bad++
                continue
            }
            # The lowest library that defines the symbol is the one the
            # linker can always reach; an upward reference has none below.
            nd = split(defs, d, " ")
            best = ""; bestRank = 1e9
            for (j = 1; j <= nd; j++) {
                split(d[j], lr, ":")
                if (lr[2] + 0 < bestRank) { bestRank = lr[2] + 0; best = lr[1] }
            }
            if (bestRank < u[2] + 0) {
                if (verbose) down[u[1] " -> " best]++
            } else {
                print "upward: libroq_" u[1] " uses " sym " from libroq_" best
                up[u[1] " -> " best]++
                bad++
            }
        }
        for (p in up) print "upward\t" p "\t" up[p] > found
        for (p in missing) print "undefined\t" p "\t" missing[p] > found
        for (p in notOwner) print "owned\t" p "\t" notOwner[p] > found
        for (p in down) print "down\t" p "\t" down[p] > found
        exit (bad > 0)
    }' "$work/symbols" | c++filt | sort || status=1

if [ -s "$work/found" ]; then
    echo "references between libraries (kind, user -> definer, count):"
    sort -k1,1r -k2,2 "$work/found" | sed 's/^/  /'
fi
if ((status)); then
    touch "$work/found"
    total=$(awk -F'\t' '$1 == "upward" { s += $3 } END { print s + 0 }' "$work/found")
    undefined=$(awk -F'\t' '$1 == "undefined" { s += $3 } END { print s + 0 }' "$work/found")
    notOwner=$(awk -F'\t' '$1 == "owned" { s += $3 } END { print s + 0 }' "$work/found")
    echo "layercheck: $total upward or sideways references, $undefined symbols no library" \
        "defines, $notOwner calls of owned writers by others (order: ${order[*]})" >&2
    exit 1
fi
echo "layercheck: every library uses only the layers below it (order: ${order[*]})"
