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
# The same table names owned fields of the records (`record::field`) and
# the layers that may write them; a cell may name a file instead of a
# layer, which then alone of its layer may.  This part reads the sources of
# each layer (the files of its directory, less its tests) and fails on an
# assignment, compound assignment, increment or decrement of such a field,
# or a call that fills memory from it, written by any other: it prints the
# file and line.  A write counts as one to the record's field when the
# name left of the "->" or "." (or the function whose result it is) is
# declared as that record, a pointer or a reference to one, in the file
# above the line or in a project header the file includes: a field of
# another type with the same name is not the record's, and a read or a
# comparison is no write.  Names declared through `auto` go unseen.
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

# One line an owned field: the record, the field, then the layers (or
# files) that may write it.
mapfile -t ownedFields < <(awk '
    /^## / { inOwned = ($0 == "## Owned writers") }
    inOwned && /^\| *`[A-Za-z0-9_]+::[A-Za-z0-9_]+` *\|/ {
        split($0, cell, "|")
        name = cell[2]
        gsub(/[ `]/, "", name)
        sub(/::/, " ", name)
        layers = cell[3]
        gsub(/,/, " ", layers)
        gsub(/^ +| +$/, "", layers)
        print name " " layers
    }' "$top/README.md")
# Each layer's directory, as the layout table's second cell gives it.
mapfile -t layerDirs < <(awk '
    /^## / { inLayout = ($0 == "## Layout") }
    inLayout && /^\| *`[a-z0-9_]+` *\|/ {
        split($0, cell, "|")
        name = cell[2]
        gsub(/[ `]/, "", name)
        dir = cell[3]
        gsub(/^ +| +$/, "", dir)
        print name " " dir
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

# The owned fields' writes, from the sources.
printf '%s\n' "${ownedFields[@]}" >"$work/fieldspecs"
: >"$work/layerfiles"
for entry in "${layerDirs[@]}"; do
    name=${entry%% *}
    dir=${entry#* }
    [ -d "$top/$dir" ] || continue
    find "$top/$dir" -maxdepth 1 -type f \( -name '*.cc' -o -name '*.c' -o -name '*.h' \) \
        -not -name '*_test.cc' | sort | sed "s|\$| $name|" >>"$work/layerfiles"
done
if ((${#ownedFields[@]})) && [ -s "$work/layerfiles" ]; then
    mapfile -t sources < <(cut -d' ' -f1 "$work/layerfiles")
    awk -v top="$top" -v specs="$work/fieldspecs" -v layerOf="$work/layerfiles" \
        "$(cat <<'FIELDS'
function isIdent(ch) { return ch ~ /[A-Za-z0-9_]/ }
# The text with string and character literals blanked and a // comment cut.
function clean(s,   out, i, n, ch, q) {
    out = ""; n = length(s); q = ""
    for (i = 1; i <= n; i++) {
        ch = substr(s, i, 1)
        if (q != "") {
            if (ch == "\\") { out = out "  "; i++; continue }
            if (ch == q) q = ""
            out = out " "
            continue
        }
        if (ch == "\"" || ch == "'") { q = ch; out = out " "; continue }
        if (ch == "/" && substr(s, i + 1, 1) == "/") break
        out = out ch
    }
    return out
}
# Notes the names the line declares as one of the records, a pointer or a
# reference to one (a function's name when it returns one), with the line.
function noteDecls(file, lineNo, s,   r, rest, tail, name, k) {
    for (r in isRecord) {
        rest = s
        while ((k = index(rest, r)) > 0) {
            tail = substr(rest, k + length(r))
            if ((k == 1 || !isIdent(substr(rest, k - 1, 1))) && !isIdent(substr(tail, 1, 1))) {
                if (match(tail, /^[ \t]*(const[ \t]*)?[*&]*[ \t]*(const[ \t]*)?[*&]*[ \t]*[A-Za-z_][A-Za-z0-9_]*/)) {
                    name = substr(tail, 1, RLENGTH)
                    sub(/^.*[^A-Za-z0-9_]/, "", name)
                    if (name != "const" && name != "struct") {
                        nDecl[file, name]++
                        declAt[file, name, nDecl[file, name]] = lineNo
                        declRec[file, name, nDecl[file, name]] = r
                    }
                }
            }
            rest = substr(rest, k + length(r))
        }
    }
}
# Reads a file's declarations once, and those of the project headers it
# includes.
function readDecls(file,   line, n, inc, path) {
    if (file in readDone) return
    readDone[file] = 1
    n = 0
    while ((getline line < file) > 0) {
        n++
        if (line ~ /^[ \t]*#[ \t]*include[ \t]*"/) {
            inc = line
            sub(/^[^"]*"/, "", inc)
            sub(/".*$/, "", inc)
            path = top "/" inc
            if ((getline dummy < path) >= 0) {
                close(path)
                nInc[file]++
                incOf[file, nInc[file]] = path
            }
        }
        noteDecls(file, n, clean(line))
    }
    close(file)
    for (n = 1; n <= nInc[file]; n++) readDecls(incOf[file, n])
}
# The record a name is declared as: the last declaration in the file
# before the line, else the file's first (a member declared further down),
# else one in an included header (depth first); "" when none is.  A name
# declared as the record counts as one down to its next such declaration,
# even where another function declares it otherwise.
function recordOf(file, name, lineNo,   i, best) {
    best = ""
    for (i = 1; i <= nDecl[file, name]; i++)
        if (lineNo < 0 || declAt[file, name, i] <= lineNo) best = declRec[file, name, i]
    if (best != "") return best
    if (lineNo >= 0 && nDecl[file, name] > 0) return declRec[file, name, 1]
    for (i = 1; i <= nInc[file]; i++) {
        if (visiting[incOf[file, i]]) continue
        visiting[incOf[file, i]] = 1
        best = recordOf(incOf[file, i], name, -1)
        visiting[incOf[file, i]] = 0
        if (best != "") return best
    }
    return ""
}
# The position just past the bracket that closes the one at i (s[i] is
# open), or 0.
function closeAt(s, i, open, shut,   depth, n, ch) {
    depth = 0; n = length(s)
    for (; i <= n; i++) {
        ch = substr(s, i, 1)
        if (ch == open) depth++
        else if (ch == shut && --depth == 0) return i + 1
    }
    return 0
}
# The position of the bracket that opens the one that closes at i, or 0.
function openAt(s, i, open, shut,   depth, ch) {
    depth = 0
    for (; i >= 1; i--) {
        ch = substr(s, i, 1)
        if (ch == shut) depth++
        else if (ch == open && --depth == 0) return i
    }
    return 0
}
# Whether the member access that ends at e (one past the field name) and
# starts at a (its "->" or ".") is written to.
function isWrite(s, a, e,   j, rest, b, k, pre) {
    j = e
    while (substr(s, j, 1) ~ /[ \t]/) j++
    while (substr(s, j, 1) == "[") {
        j = closeAt(s, j, "[", "]")
        if (j == 0) return 0
        while (substr(s, j, 1) ~ /[ \t]/) j++
    }
    rest = substr(s, j)
    if (rest ~ /^(\+\+|--|<<=|>>=|[-+*\/%&|^]=)/) return 1
    if (rest ~ /^=/ && rest !~ /^==/) return 1
    # The start of the object expression: back over names, accesses,
    # subscripts and calls.
    b = a
    while (b > 1) {
        k = substr(s, b - 1, 1)
        if (isIdent(k) || k == ".") b--
        else if (k == ">" && substr(s, b - 2, 1) == "-") b -= 2
        else if (k == ":" && substr(s, b - 2, 1) == ":") b -= 2
        else if (k == "]") { b = openAt(s, b - 1, "[", "]"); if (b == 0) return 0 }
        else if (k == ")") { b = openAt(s, b - 1, "(", ")"); if (b == 0) return 0 }
        else break
    }
    pre = substr(s, 1, b - 1)
    sub(/[ \t&*]*$/, "", pre)
    if (pre ~ /(\+\+|--)$/) return 1
    # The first argument of a call that fills memory.
    if (match(pre, /(memset|memcpy|memmove|bzero)[ \t]*\($/)) return 1
    return 0
}
# The name of the object whose member the access at a is: the last name
# before it, past subscripts; for a call, the function's name.
function baseName(s, a,   b, e) {
    b = a - 1
    while (b >= 1 && substr(s, b, 1) ~ /[ \t]/) b--
    while (b >= 1 && substr(s, b, 1) == "]") {
        b = openAt(s, b, "[", "]") - 1
        while (b >= 1 && substr(s, b, 1) ~ /[ \t]/) b--
    }
    if (b >= 1 && substr(s, b, 1) == ")") {
        b = openAt(s, b, "(", ")") - 1
        while (b >= 1 && substr(s, b, 1) ~ /[ \t]/) b--
    }
    e = b
    while (b >= 1 && isIdent(substr(s, b, 1))) b--
    return substr(s, b + 1, e - b)
}
BEGIN {
    while ((getline line < specs) > 0) {
        n = split(line, f, " ")
        if (n < 3) continue
        isRecord[f[1]] = 1
        nField[f[2]]++
        fieldRec[f[2], nField[f[2]]] = f[1]
        for (k = 3; k <= n; k++) owner[f[1], f[2], f[k]] = 1
        ownerText[f[1], f[2]] = f[3]
        for (k = 4; k <= n; k++) ownerText[f[1], f[2]] = ownerText[f[1], f[2]] ", " f[k]
    }
    while ((getline line < layerOf) > 0) {
        split(line, f, " ")
        layer[f[1]] = f[2]
    }
}
FNR == 1 { readDecls(FILENAME); rel = substr(FILENAME, length(top) + 2) }
{
    s = clean($0)
    if (index(s, "->") == 0 && index(s, ".") == 0) next
    for (fld in nField) {
        from = 1
        while ((k = index(substr(s, from), fld)) > 0) {
            p = from + k - 1
            e = p + length(fld)
            from = e
            if (isIdent(substr(s, e, 1))) continue
            a = p
            while (a > 1 && substr(s, a - 1, 1) ~ /[ \t]/) a--
            if (substr(s, a - 1, 1) == ".") a--
            else if (substr(s, a - 2, 2) == "->") a -= 2
            else continue
            if (!isWrite(s, a, e)) continue
            r = recordOf(FILENAME, baseName(s, a), FNR)
            if (r == "") continue
            for (i = 1; i <= nField[fld]; i++) {
                if (fieldRec[fld, i] != r) continue
                if ((r, fld, layer[FILENAME]) in owner || (r, fld, rel) in owner) continue
                print "owned field: " rel ":" FNR " writes " r "::" fld ", which only " \
                    ownerText[r, fld] " may write"
                bad++
            }
        }
    }
}
END { exit bad > 0 }
FIELDS
)" "${sources[@]}" >"$work/fieldwrites" || status=1
    cat "$work/fieldwrites"
fi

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
    fieldWrites=$(grep -c '^owned field: ' "$work/fieldwrites" 2>/dev/null || true)
    echo "layercheck: $total upward or sideways references, $undefined symbols no library" \
        "defines, $notOwner calls of owned writers by others, ${fieldWrites:-0} writes of" \
        "owned fields by others (order: ${order[*]})" >&2
    exit 1
fi
echo "layercheck: every library uses only the layers below it (order: ${order[*]})"
