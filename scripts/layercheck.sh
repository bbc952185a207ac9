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
# may call (the setters of read-only names of process-wide state): a call
# from any other library fails the check, and the compiler's view of the
# layers' sources (below) names the file and line of each such call in a
# unit it reads.
#
# The same table names owned fields of the records (`record::field`) and
# the layers that may write them; a cell may name a file instead of a
# layer, which then alone of its layer may.  This part reads the compiler's
# view of each layer's sources (the files of its directory, less its
# tests): clang-query runs its matchers over every translation unit of
# BUILD_DIR's compile database (compile_commands.json) that holds one of
# them, and the check fails on a write of such a field by any other, which
# it prints with the file, the line, the field and its owners.  Writes
# through any name of the record (auto, a type alias, a reference, a
# lambda's parameter, a call's result, a cast), through a pointer or a
# non-const reference to the field, and the whole record's assignment,
# filling, placement new, or binding to a call's non-const reference
# parameter (std::swap's, say), and a pointer to an owned member that is
# not const, count; reads, and a record a function holds by value in a
# variable of its own, do not (the matchers below say what a write is).
# The table's `::name` rows are globals, checked the same way; one that
# is a read-only view (a const reference) is written only through a cast
# that drops its const.  Which units are read is decided for each source
# file, so that a write is refused whatever the build compiles beside it:
# a unit is skipped only when none of its sources names an owned record
# or global, in its own text or in a header it includes (as the unit's
# dependency file, the compiler's, names them); its calls of owned
# writers are then refused by library only.  A file that only
# forward-declares a record, and writes through a cast of its address,
# is read alone in its unit and beside one that includes the record's
# header.  A unit clang-query cannot read fails the check, as does a
# missing clang-query or compile database.
#
# What it cannot see (scripts/layercheck_test.sh's "unseen" cases pin each,
# and the README lists the same four): a pointer field's value handed to
# a function that writes through it, other than the calls that fill memory
# (the owners' own functions take them so); a pointer field's value copied
# to a variable and written through that; a record's address copied to an
# untyped pointer (void*) and written through that (memset, say).  Each
# writes through a pointer that no longer names the field or the record.
# And a unit whose text names the record only through the preprocessor's
# pasting (`x##Node`) and includes no header that names it: the unit is
# not read at all.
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
clangQuery=${CLANG_QUERY:-clang-query}
if ! command -v "$clangQuery" >/dev/null; then
    echo "layercheck: $clangQuery not found (Debian package clang-tools; scripts/setup.sh installs it)" >&2
    exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
    echo "layercheck: $build/compile_commands.json not found (the build's compile database, which CMake writes)" >&2
    exit 2
fi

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
# files) that may write it.  An owned global (`::name`) is a field of the
# record "-".
mapfile -t ownedFields < <(awk '
    /^## / { inOwned = ($0 == "## Owned writers") }
    inOwned && /^\| *`[A-Za-z0-9_]*::[A-Za-z0-9_]+` *\|/ {
        split($0, cell, "|")
        name = cell[2]
        gsub(/[ `]/, "", name)
        sub(/^::/, "-::", name)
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

# The owned fields' writes and the owned writers' calls, on the compiler's
# view of the layers' sources.
printf '%s\n' "${ownedFields[@]}" >"$work/fieldspecs"
printf '%s\n' "${owned[@]}" >"$work/owned"
: >"$work/layerfiles"
for entry in "${layerDirs[@]}"; do
    name=${entry%% *}
    dir=${entry#* }
    [ -d "$top/$dir" ] || continue
    find "$top/$dir" -maxdepth 1 -type f \( -name '*.cc' -o -name '*.c' -o -name '*.h' \) \
        -not -name '*_test.cc' | sort | while IFS= read -r f; do
        printf '%s %s %s\n' "$(realpath -m "$f")" "$name" "${f#"$top"/}"
    done >>"$work/layerfiles"
done
if ((${#ownedFields[@]} + ${#owned[@]})) && [ -s "$work/layerfiles" ]; then
    # The matchers, one run of them for each translation unit.  A field is
    # written when the member access that names it, or an element, a
    # pointee or a member of it reached through that access, is the left
    # side of an assignment, the operand of ++ or --, has its address taken
    # or its array decay to a pointer to non-const, is bound to a non-const
    # reference (a reference variable, an argument, a function's result, a
    # cast to one) or is the destination of a call that fills memory
    # (std::fill and std::fill_n among them); the
    # whole record is written by an assignment to it, a call that fills
    # memory at its address, a cast of its address to a pointer to other
    # non-const data, a placement new at its address or its binding to a
    # call's non-const reference parameter (a temporary the call makes is
    # none); and a pointer to an owned member that is not const writes
    # wherever it is applied.  The accesses bind to "record::field", the
    # whole-record writes to "record::*".  A record the function holds by
    # value in a variable of its own is no shared record, and the bodies
    # the compiler makes up (a copy assignment's) are charged to the
    # assignment that calls them.  A name that is const already (a
    # read-only view) is written only through a cast that drops the const:
    # its address or its array's decay is a write only under such a cast.
    # An owned writer is called, or taken to be called later, wherever a
    # name refers to it; those bind to "fn:name".
    awk -v callsFile="$work/owned" '
        function q(s) { return "\"" s "\"" }
        # The matchers of a list, one of which must match (anyOf wants two).
        function any(list, n) { return n > 1 ? "anyOf(" list ")" : list }
        NF < 3 { next }
        {
            if ($1 == "-") {
                alt = "declRefExpr(to(varDecl(hasName(" q("::" $2) ")))).bind(" q("::" $2) ")"
                globals = globals (globals == "" ? "" : ", ") alt
                nGlobals++
                next
            }
            if (!($1 in seenRec)) { seenRec[$1] = 1; recs[++nRec] = $1 }
            alt = "memberExpr(member(fieldDecl(hasName(" q($1 "::" $2) ")))).bind(" q($1 "::" $2) ")"
            fields = fields (fields == "" ? "" : ", ") alt
            alt = "declRefExpr(to(fieldDecl(hasName(" q($1 "::" $2) ")))).bind(" q($1 "::" $2) ")"
            memberPtrs = memberPtrs (memberPtrs == "" ? "" : ", ") alt
            nFields++
        }
        END {
            print "set bind-root false"
            print "set output diag"
            while ((getline line < callsFile) > 0) {
                if (split(line, f, " ") < 2) continue
                callNames = callNames (callNames == "" ? "" : ", ") q("::" f[1])
                callAlts = callAlts (callAlts == "" ? "" : ", ") \
                    "declRefExpr(to(functionDecl(hasName(" q("::" f[1]) ")))).bind(" q("fn:" f[1]) ")"
                nCalls++
            }
            if (nCalls)
                print "match declRefExpr(to(functionDecl(hasAnyName(" callNames "))), " any(callAlts, nCalls) ")"
            if (nFields + nGlobals == 0) exit
            print "let localVar declRefExpr(to(varDecl(hasLocalStorage(), unless(hasType(referenceType())))))"
            print "let notLocal unless(allOf(memberExpr(unless(isArrow())), hasObjectExpression(ignoringParenImpCasts(localVar))))"
            # An access to an owned field, or a use of an owned global.
            if (fields != "") fields = "memberExpr(" any(fields, nFields) ", notLocal)"
            if (globals != "") globals = "declRefExpr(" any(globals, nGlobals) ")"
            print "let ow expr(" any(fields (fields != "" && globals != "" ? ", " : "") globals, \
                (fields != "") + (globals != "")) ")"
            # An element, a pointee or a member of what the access names,
            # three steps deep.
            prev = "ow"
            for (d = 1; d <= 3; d++) {
                cur = (d == 3) ? "lv" : "d" d
                print "let " cur " expr(anyOf(" prev ", arraySubscriptExpr(hasBase(ignoringParenImpCasts(" prev \
                    "))), unaryOperator(hasOperatorName(\"*\"), hasUnaryOperand(ignoringParenImpCasts(" prev \
                    "))), memberExpr(hasObjectExpression(ignoringParenImpCasts(" prev ")))))"
                prev = cur
            }
            print "let ncref referenceType(pointee(unless(isConstQualified())))"
            print "let constPtr hasType(pointerType(pointee(isConstQualified())))"
            print "let toConstPtr hasParent(castExpr(constPtr))"
            print "let fills functionDecl(hasAnyName(\"memset\", \"memcpy\", \"memmove\", \"bzero\", \"strcpy\", " \
                "\"strncpy\", \"strcat\", \"strncat\", \"sprintf\", \"snprintf\", \"::std::fill_n\", \"::std::fill\"))"
            # Last in each matcher: it walks up the tree, which costs.
            print "let made unless(forFunction(functionDecl(isImplicit())))"
            # A temporary the call makes is no shared record.
            print "let temporary anyOf(materializeTemporaryExpr(), cxxConstructExpr(), cxxTemporaryObjectExpr())"
            print "match stmt(anyOf(" \
                "binaryOperator(isAssignmentOperator(), hasLHS(ignoringParenImpCasts(lv))), " \
                "cxxOperatorCallExpr(isAssignmentOperator(), hasArgument(0, ignoringParenImpCasts(lv))), " \
                "unaryOperator(hasAnyOperatorName(\"++\", \"--\"), hasUnaryOperand(ignoringParenImpCasts(lv))), " \
                "cxxOperatorCallExpr(hasAnyOverloadedOperatorName(\"++\", \"--\"), hasArgument(0, ignoringParenImpCasts(lv))), " \
                "unaryOperator(hasOperatorName(\"&\"), hasUnaryOperand(ignoringParenImpCasts(lv)), unless(toConstPtr), " \
                "unless(allOf(constPtr, unless(hasParent(explicitCastExpr()))))), " \
                "implicitCastExpr(hasCastKind(\"CK_ArrayToPointerDecay\"), hasSourceExpression(ignoringParenImpCasts(lv)), " \
                "unless(allOf(constPtr, unless(hasParent(explicitCastExpr())))), unless(toConstPtr), " \
                "unless(hasParent(arraySubscriptExpr())), unless(hasParent(unaryOperator(hasOperatorName(\"*\"))))), " \
                "callExpr(forEachArgumentWithParam(ignoringParenImpCasts(lv), parmVarDecl(hasType(ncref)))), " \
                "cxxConstructExpr(forEachArgumentWithParam(ignoringParenImpCasts(lv), parmVarDecl(hasType(ncref)))), " \
                "cxxMemberCallExpr(on(lv), callee(cxxMethodDecl(unless(isConst())))), " \
                "returnStmt(hasReturnValue(ignoringParenImpCasts(lv)), forFunction(functionDecl(returns(ncref)))), " \
                "explicitCastExpr(hasSourceExpression(ignoringParenImpCasts(lv)), hasDestinationType(ncref)), " \
                "callExpr(callee(fills), hasArgument(0, ignoringParenCasts(lv)))), made)"
            print "match varDecl(hasType(ncref), hasInitializer(ignoringParenImpCasts(lv)))"
            # A pointer to an owned member writes wherever it is applied:
            # forming one counts as the write, unless its member is const.
            if (memberPtrs != "")
                print "match unaryOperator(hasOperatorName(\"&\"), hasUnaryOperand(ignoringParenImpCasts(declRefExpr(" \
                    any(memberPtrs, nFields) "))), unless(hasParent(implicitCastExpr(hasType(" \
                    "memberPointerType(pointee(isConstQualified())))))), made)"
            for (i = 1; i <= nRec; i++) {
                r = recs[i]
                rt = "hasUnqualifiedDesugaredType(recordType(hasDeclaration(recordDecl(hasName(" q(r) ")))))"
                rp = "hasUnqualifiedDesugaredType(pointerType(pointee(" rt ")))"
                print "match stmt(anyOf(" \
                    "binaryOperator(isAssignmentOperator(), hasLHS(expr(hasType(" rt "), unless(ignoringParenImpCasts(localVar))))), " \
                    "cxxOperatorCallExpr(isAssignmentOperator(), hasArgument(0, expr(hasType(" rt "), unless(ignoringParenImpCasts(localVar))))), " \
                    "callExpr(callee(fills), hasArgument(0, ignoringParenCasts(expr(hasType(" rp "), " \
                    "unless(unaryOperator(hasOperatorName(\"&\"), hasUnaryOperand(ignoringParenImpCasts(localVar)))))))), " \
                    "explicitCastExpr(hasSourceExpression(ignoringParenImpCasts(expr(hasType(" rp ")))), " \
                    "hasDestinationType(pointerType(unless(anyOf(pointee(isConstQualified()), pointee(" rt ")))))), " \
                    "callExpr(forEachArgumentWithParam(expr(hasType(" rt "), unless(ignoringParenImpCasts(anyOf(localVar, temporary)))), " \
                    "parmVarDecl(hasType(ncref)))), " \
                    "cxxConstructExpr(forEachArgumentWithParam(expr(hasType(" rt "), unless(ignoringParenImpCasts(anyOf(localVar, temporary)))), " \
                    "parmVarDecl(hasType(ncref)))), " \
                    "cxxNewExpr(hasAnyPlacementArg(ignoringParenImpCasts(expr(hasType(" rp "), " \
                    "unless(unaryOperator(hasOperatorName(\"&\"), hasUnaryOperand(ignoringParenImpCasts(localVar))))))))" \
                    "), made).bind(" q(r "::*") ")"
            }
        }' "$work/fieldspecs" >"$work/query"
    # The translation units that hold a layer's sources: the sources the
    # compile database names, and the files that the build makes to compile
    # several of them at once (which include them by their paths).  A source
    # that several targets compile is read once, with its first command:
    # clang-query would read it once for each.  The database is read as
    # CMake writes it, an entry from a line "{" to a line "}".
    #
    # Which units are read is decided for each source file, whatever the
    # build compiles beside it: a file reaches a record or a global only
    # through text that names it, its own or that of a header it includes
    # (a forward declaration is enough to write through a cast of a
    # record's address).  A unit is read when one of the files its
    # dependency file (the compiler's, beside its object) names, each of
    # its sources and every header they include, names one of the records
    # or globals as a word: when any of its sources would be read on its
    # own.  The others cannot write them, and are left out: their calls of
    # owned writers are refused by library only, above (the headers that
    # declare the writers are those that nearly every unit includes, and
    # reading every unit takes more than twice as long).
    namePattern=$(awk '{ print $1 == "-" ? $2 : $1 }' "$work/fieldspecs" | sort -u | paste -sd'|')
    grep -rlwE --include='*.h' --include='*.hh' --include='*.hpp' --include='*.c' \
        --include='*.cc' --include='*.cpp' --include='*.cxx' --include='*.inc' --exclude-dir=build \
        --exclude-dir=.git "($namePattern)" "$top" >"$work/namers" || true
    awk -v layerOf="$work/layerfiles" -v tus="$work/tus" -v top="$top" -v namers="$work/namers" '
        BEGIN {
            while ((getline line < layerOf) > 0) {
                split(line, f, " ")
                src[f[1]] = 1
                src[top "/" f[3]] = 1
            }
            # By their paths below the top: a dependency file may name
            # them through another path to the same top.
            while ((getline line < namers) > 0)
                namer[substr(line, length(top) + 2)] = 1
            print "["
        }
        /^[ \t]*\{[ \t]*$/ { entry = ""; file = ""; dir = ""; out = ""; inEntry = 1 }
        inEntry {
            entry = entry $0 "\n"
            if (match($0, /^[ \t]*"file":[ \t]*"/)) {
                file = substr($0, RLENGTH + 1)
                sub(/",?[ \t]*$/, "", file)
            }
            if (match($0, /^[ \t]*"directory":[ \t]*"/)) {
                dir = substr($0, RLENGTH + 1)
                sub(/",?[ \t]*$/, "", dir)
            }
            if (match($0, / -o [^ "]+/))
                out = substr($0, RSTART + 4, RLENGTH - 4)
        }
        inEntry && /^[ \t]*\},?[ \t]*$/ {
            inEntry = 0
            if (file == "" || (file in seen)) next
            seen[file] = 1
            if (!isUnit(file) || !seesRecord(out == "" ? "" : (out ~ /^\// ? out : dir "/" out) ".d")) next
            sub(/\},?[ \t]*\n$/, "}", entry)
            # The test programs include a GCC precompiled header, which
            # clang cannot read; every source includes what it uses.
            gsub(/ -include [^ "]*cmake_pch\.hxx/, "", entry)
            printf "%s%s", (n++ ? ",\n" : ""), entry
            print file > tus
        }
        END { print "\n]" }
        # Whether the dependency file names a file that names a record or a
        # global: true without one, or when it cannot be read.
        function seesRecord(dep,   line, i, n, w, any, found) {
            if (dep == "") return 1
            any = found = 0
            while (!found && (getline line < dep) > 0) {
                any = 1
                n = split(line, w, /[ \t]+/)
                for (i = 1; i <= n && !found; i++)
                    found = namesRecord(w[i])
            }
            close(dep)
            return found || !any
        }
        # A path of a dependency file: whether the file below the top that
        # it ends with names a record or a global.
        function namesRecord(path,   rest, at) {
            sub(/:$/, "", path)
            gsub(/\/\.\//, "/", path)
            sub(/^\/+/, "", path)
            rest = path
            while ((at = index(rest, "/")) > 0) {
                if (rest in namer) return 1
                rest = substr(rest, at + 1)
            }
            return rest in namer
        }
        # A layer source itself, or a file that includes one by its path.
        function isUnit(path,   real, line, found) {
            real = path
            gsub(/\/\.\//, "/", real)
            if (real in src) return 1
            found = 0
            while ((getline line < path) > 0) {
                if (line !~ /^[ \t]*#[ \t]*include[ \t]*"\//) continue
                sub(/^[^"]*"/, "", line)
                sub(/".*$/, "", line)
                if (line in src) { found = 1; break }
            }
            close(path)
            return found
        }' "$build/compile_commands.json" >"$work/compile_commands.json"
    mkdir "$work/ast"
    # Each unit's matches in a file of its own, the runs side by side.
    # shellcheck disable=SC2016 # the inner script's own expansions
    tr '\n' '\0' <"$work/tus" | xargs -0 -r -P "$(nproc)" -n 1 bash -c '
        out=$1/ast/$(printf %s "$3" | md5sum | cut -c1-32)
        if ! "$2" -p "$1" -f "$1/query" --extra-arg=-w "$3" >"$out" 2>&1 ||
            grep -q " error: " "$out"; then
            printf "%s\n" "$3" >>"$1/failed"
        fi' _ "$work" "$clangQuery"
    if [ -s "$work/failed" ]; then
        while IFS= read -r f; do
            echo "layercheck: clang-query could not read $f:" >&2
            out=$work/ast/$(printf %s "$f" | md5sum | cut -c1-32)
            { grep -i error "$out" || head -n 5 "$out"; } | head -n 10 | sed 's/^/    /' >&2
        done <"$work/failed"
        exit 2
    fi
    # Each match's file, line and "record::field" ("record::*" for the
    # whole record, which writes every owned field of it), or "fn:name" for
    # an owned writer.
    cat "$work/ast"/* 2>/dev/null |
        sed -n 's/^\(.*\):\([0-9]*\):[0-9]*: note: "\([A-Za-z0-9_]*::[A-Za-z0-9_*]*\|fn:[A-Za-z0-9_]*\)" binds here$/\1 \2 \3/p' |
        sort -u | while read -r f line what; do
        printf '%s %s %s\n' "$(realpath -m "$f")" "$line" "$what"
    done >"$work/matches"
    # A match in a file outside the layers' sources (a system header, a
    # test's) is no layer's write.
    awk -v specs="$work/fieldspecs" -v layerOf="$work/layerfiles" -v callsFile="$work/owned" '
        BEGIN {
            while ((getline line < callsFile) > 0) {
                n = split(line, f, " ")
                if (n < 2) continue
                for (k = 2; k <= n; k++) caller[f[1], f[k]] = 1
                callerText[f[1]] = f[2]
                for (k = 3; k <= n; k++) callerText[f[1]] = callerText[f[1]] ", " f[k]
            }
            while ((getline line < specs) > 0) {
                n = split(line, f, " ")
                if (n < 3) continue
                nField[f[1]]++
                fieldOf[f[1], nField[f[1]]] = f[2]
                for (k = 3; k <= n; k++) owner[f[1], f[2], f[k]] = 1
                ownerText[f[1], f[2]] = f[3]
                for (k = 4; k <= n; k++) ownerText[f[1], f[2]] = ownerText[f[1], f[2]] ", " f[k]
            }
            while ((getline line < layerOf) > 0) {
                split(line, f, " ")
                layer[f[1]] = f[2]
                rel[f[1]] = f[3]
            }
        }
        !($1 in layer) { next }
        $3 ~ /^fn:/ {
            fn = substr($3, 4)
            if (!((fn, layer[$1]) in caller))
                print "owned writer: " rel[$1] ":" $2 " calls " fn ", which only " callerText[fn] " may call"
            next
        }
        {
            split($3, rf, "::")
            if (rf[1] == "") rf[1] = "-"
            for (i = 1; i <= nField[rf[1]]; i++) {
                fld = fieldOf[rf[1], i]
                if (rf[2] != "*" && rf[2] != fld) continue
                if ((rf[1], fld, layer[$1]) in owner || (rf[1], fld, rel[$1]) in owner) continue
                print "owned field: " rel[$1] ":" $2 " writes " (rf[1] == "-" ? "" : rf[1]) "::" fld ", which only " \
                    ownerText[rf[1], fld] " may write"
            }
        }' "$work/matches" | sort -u | sort -s -t: -k2,2 -k3,3n >"$work/fieldwrites"
    if [ -s "$work/fieldwrites" ]; then
        cat "$work/fieldwrites"
        status=1
    fi
fi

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
