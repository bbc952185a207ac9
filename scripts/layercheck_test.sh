#!/usr/bin/env bash
# Tests of scripts/layercheck.sh on archives made here: three layers (low,
# mid, high) of one tiny C file each (the top one's C++ where it writes
# the fields; low has a C++ file of read-only views too), beside a README
# whose Layout table orders them (and whose Owned writers table lets only
# low and mid call lowStore and the views' setter, and only low, or mid's
# mid.c for one field, write the fields of the record in low/rec.h, its
# global and its views) and a program whose main file defines a function
# of its own.
# Each case builds its libraries with their compile database, runs a copy
# of the check on them and wants its exit status and a line of its output.
# Needs the C and C++ compilers, binutils and clang-query, without the
# project's build.
#
# Usage: [KEEP=1] bash scripts/layercheck_test.sh [REGEX]  (REGEX: only the
# cases whose names match it; KEEP=1 leaves the fixtures in their folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# The sources the cases combine.
# lowStore is an owned writer: mid may call it, high may not.  The fields
# of struct hostNode are low's; low/rec.h declares the record, and a
# record of another type with fields of the same names.  For C++ it
# declares low's read-only views (a const reference to a value and one to
# an array) and the setter through which the one changes.
rec_h='struct hostNode { unsigned* status; unsigned hostFlags; short inactivityCount; };
struct other { unsigned hostFlags; int status; };
extern int lowSock;
#ifdef __cplusplus
extern const int& lowPort;
extern const int (&lowCounts)[4];
void setLowPort(int port);
#include <algorithm>
#include <new>
#endif'
low_ok='#include "low/rec.h"
#include <string.h>
int lowSock = -1;
int lowCount(void) { return 1; }
int lowStore(void) { return 0; }
void lowInit(struct hostNode* h, unsigned* words) {
    h->status = words;
    h->status[0] = 0;
    h->hostFlags = 1;
    h->hostFlags |= 2;
    h->inactivityCount++;
    memset(h->status, 0, sizeof *h->status);
}'
low_views='#include "low/rec.h"
namespace {
int port = -1;
int counts[4];
}  // namespace
const int& lowPort = port;
const int (&lowCounts)[4] = counts;
void setLowPort(int p) {
    port = p;
    counts[0]++;
}'
low_up='int midCount(void);
int lowCount(void) { return midCount() + 1; }'
# Reads and comparisons of the fields, writes of another record's fields of
# the same names, and a write of the one field mid.c may write.
mid_ok='#include "low/rec.h"
int lowCount(void);
int lowStore(void);
int midCount(void) { return lowCount() + lowStore() + 1; }
int midSeen(struct hostNode* h, struct other* o) {
    unsigned flags = h->hostFlags;
    o->hostFlags = flags;
    o->status |= 1;
    h->inactivityCount = 0;
    return h->hostFlags == 1 && h->status[0] != 0 && h->inactivityCount <= 3 &&
           h->status[1] >= flags && (h->hostFlags & 2) && h->status[0] >> 1;
}'
mid_main='int lowCount(void);
int mainOnly(void);
int midCount(void) { return lowCount() + mainOnly(); }'
# A member with nothing in it that another file could use.
mid_nothing='static const char note[] __attribute__((used)) = "mid";'
high_ok='#include <string.h>
int midCount(void);
int highCount(const char* s) { return midCount() + (int)strlen(s); }'
high_owned='int midCount(void);
int lowStore(void);
int highCount(const char* s) { return midCount() + lowStore() + (s != 0); }'
# Writes of low's fields from the top layer, one kind a source (C++, with
# a record, a pointer to a const one and an untyped pointer at hand): the
# line the check must name is the body's first, 9.
high_field() {
    printf '%s\n' '// C++' '#include "low/rec.h"' '#include <string.h>' '#include <utility>' \
        'extern "C" int midCount(void);' \
        'extern "C" int highCount(const char* s) { return midCount() + (s != 0); }' \
        'static hostNode* node(hostNode* h) { return h; }' \
        'void highMark(hostNode* h, const hostNode* c, void* v) {'
    printf '    %b\n' "$@"
    printf '%s\n' '    (void)h, (void)c, (void)v;' '}'
}
# The top layer built as the build builds its batches: a file that only
# forward-declares the record and writes through a cast of its address
# (line 5), compiled in one unit alone, or beside a file that includes the
# record's header; each unit with its dependency file.
fwd_cc='struct hostNode;
extern "C" int midCount(void);
extern "C" int highCount(const char* s) { return midCount() + (s != 0); }
void highClear(hostNode* h) {
    *reinterpret_cast<unsigned char*>(h) = 0;
}'
# The same write in a file that names the record only through the
# preprocessor's pasting: no text of the unit names it, so the unit is
# not read (one of the forms the check cannot see).
pasted_cc='#define REC(x) x##Node
struct REC(host);
extern "C" int midCount(void);
extern "C" int highCount(const char* s) { return midCount() + (s != 0); }
void highClear(REC(host)* h) {
    *reinterpret_cast<unsigned char*>(h) = 0;
}'
beside_cc='#include "low/rec.h"
unsigned highFlags(const hostNode* h) { return h->hostFlags; }'
# batch DIR SOURCE...: the top layer's SOURCEs (fwd, beside) in one unit
# that includes them by their paths, as the build's batches do.
batch() {
    local dir=$1 file batchFile
    shift
    mkdir -p "$dir/high" "$dir/build/high"
    batchFile=$dir/build/high/unity_0_cxx.cxx
    : >"$batchFile"
    for file in "$@"; do
        case $file in
        fwd) printf '%s\n' "$fwd_cc" >"$dir/high/high.cc" ;;
        pasted) printf '%s\n' "$pasted_cc" >"$dir/high/high.cc" ;;
        beside) printf '%s\n' "$beside_cc" >"$dir/high/beside.cc" ;;
        esac
        [[ $file == fwd || $file == pasted ]] && file=high
        printf '#include "%s"\n' "$dir/high/$file.cc" >>"$batchFile"
    done
    unit "$dir" high "$batchFile" "$cxx"
}
main_c='#include <stdio.h>
int highCount(const char* s);
int mainOnly(void) { return 2; }
int main(void) { printf("%d\n", highCount("x")); return 0; }'

# lib DIR NAME SOURCE: DIR/build/libroq_NAME.a from SOURCE ("-" for an
# archive without members), C unless its first line is "// C++"; the
# compile goes into the compile database's entries.
lib() {
    local dir=$1 name=$2 src=$3 file compiler=$cc
    mkdir -p "$dir/build/$name"
    rm -f "$dir/build/$name/libroq_$name.a"
    if [ "$src" = - ]; then
        ar rc "$dir/build/$name/libroq_$name.a"
        return
    fi
    mkdir -p "$dir/$name"
    file=$dir/$name/$name.c
    if [ "${src%%$'\n'*}" = "// C++" ]; then
        file=$dir/$name/$name.cc
        compiler=$cxx
    fi
    printf '%s\n' "$src" >"$file"
    unit "$dir" "$name" "$file" "$compiler"
}

# unit DIR NAME FILE COMPILER: FILE compiled into DIR/build/libroq_NAME.a,
# with its entry of the compile database (and, with deps set, its
# dependency file beside the object, as the build writes it).
deps=
unit() {
    local dir=$1 name=$2 file=$3 compiler=$4 obj
    obj=$dir/build/$name/$(basename "${file%.*}").o
    "$compiler" -c -fPIC -I "$dir" ${deps:+-MD -MF "$obj.d"} -o "$obj" "$file"
    ar rcs "$dir/build/$name/libroq_$name.a" "$obj"
    printf '{\n  "directory": "%s",\n  "command": "%s -c -fPIC -I %s -o %s %s",\n  "file": "%s"\n},\n' \
        "$dir/build" "$compiler" "$dir" "$obj" "$file" "$file" >>"$dir/build/entries"
}

# fixture DIR LOW MID HIGH [EXTRA]: the README, a copy of the check, the
# three libraries, and (EXTRA given) a fourth library named EXTRA that the
# table does not list.  The program is linked when its libraries link.  A
# HIGH of "batch SOURCE..." builds the top layer as batch does, and every
# unit with its dependency file.
fixture() {
    local dir=$1
    [[ $4 != batch* ]] || deps=1
    mkdir -p "$dir/scripts" "$dir/src" "$dir/build"
    cp "$top/scripts/layercheck.sh" "$dir/scripts/"
    cat >"$dir/README.md" <<'EOF'
# fixture

## Layout

| layer | directory | what it holds | may use |
|---|---|---|---|
| `low` | low/ | the bottom | the C runtime only |
| `mid` | mid/ | the middle | low |
| `high` | high/ | the top | mid, low |

## Owned writers

| function | layers that may call it |
|---|---|
| `lowStore` | low, mid |
| `setLowPort` | low, mid |

| field | layers (or files) that may write it |
|---|---|
| `hostNode::status` | low |
| `hostNode::hostFlags` | low |
| `hostNode::inactivityCount` | low, mid/mid.c |
| `::lowSock` | low |
| `::lowPort` | low |
| `::lowCounts` | low |

## After the layout
EOF
    mkdir -p "$dir/low"
    printf '%s\n' "$rec_h" >"$dir/low/rec.h"
    lib "$dir" low "$2"
    printf '%s\n' "$low_views" >"$dir/low/views.cc"
    unit "$dir" low "$dir/low/views.cc" "$cxx"
    lib "$dir" mid "$3"
    if [[ $4 == batch* ]]; then
        # shellcheck disable=SC2086 # the sources, one a word
        batch "$dir" ${4#batch}
    else
        lib "$dir" high "$4"
    fi
    [ -z "${5:-}" ] || lib "$dir" "$5" "$low_ok"
    { echo '['; sed '$ s/,$//' "$dir/build/entries"; echo ']'; } >"$dir/build/compile_commands.json"
    printf '%s\n' "$main_c" >"$dir/src/main.c"
    "$cc" -o "$dir/build/prog" "$dir/src/main.c" "$dir/build/high/libroq_high.a" \
        "$dir/build/mid/libroq_mid.a" "$dir/build/low/libroq_low.a" 2>/dev/null || true
}

# run NAME STATUS PATTERN LOW MID HIGH [EXTRA]: in the background, the
# check on that fixture, which must exit with STATUS and print a line
# matching PATTERN (an extended regular expression).  A PATTERN of several
# lines "label@regex" makes a case of each line, named NAME-label, each of
# which wants its own line of the one run's output.  A LOW of "nohigh"
# means the clean libraries less the top one's archive.  The cases run side
# by side: each is mostly the check's own start-up.
names=()
only=${1:-}
run() {
    local name=$1 want=$2 patterns=$3
    shift 3
    [[ $name =~ $only ]] || return 0
    local dir="$work/$name"
    names+=("$name")
    (
        if [ "$1" = nohigh ]; then
            fixture "$dir" "$low_ok" "$mid_ok" "$high_ok"
            rm "$dir/build/high/libroq_high.a"
        else
            fixture "$dir" "$@"
        fi
        status=0
        bash "$dir/scripts/layercheck.sh" "$dir/build" >"$dir/out" 2>&1 || status=$?
        while IFS= read -r pattern; do
            label=$name
            if [[ $pattern == *@* ]]; then
                label=$name-${pattern%%@*}
                pattern=${pattern#*@}
            fi
            if [ "$status" -eq "$want" ] && grep -Eq -- "$pattern" "$dir/out"; then
                echo "ok $label"
            else
                echo "FAIL $label: exit $status (want $want), no line matching /$pattern/ in:"
                sed 's/^/    /' "$dir/out"
            fi
        done <<<"$patterns" >"$dir/result"
    ) &
}

run clean 0 'every library uses only the layers below it' "$low_ok" "$mid_ok" "$high_ok"
run upward-call 1 '^upward: libroq_low uses midCount from libroq_mid$' \
    "$low_up" "$mid_ok" "$high_ok"
run call-into-main 1 '^undefined: libroq_mid uses mainOnly, which no library defines$' \
    "$low_ok" "$mid_main" "$high_ok"
# An owned writer called by a layer that does not own it: the library,
# and the file and line of the call.
run owned-writer-called-by-another 1 \
    "library@^owned: libroq_high uses lowStore, which only its owners may call\$
call@^owned writer: high/high\.c:3 calls lowStore, which only low, mid may call\$" \
    "$low_ok" "$mid_ok" "$high_owned"
run setter-called-by-another 1 \
    "library@^owned: libroq_high uses setLowPort, which only its owners may call\$
call@^owned writer: high/high\.cc:9 calls setLowPort, which only low, mid may call\$
pointer@^owned writer: high/high\.cc:10 calls setLowPort, which only low, mid may call\$" \
    "$low_ok" "$mid_ok" "$(high_field 'setLowPort(1);' 'void (*set)(int) = &setLowPort; set(2);')"
# Writes of an owned field or global from a layer that does not own it,
# in every form the language offers, each beside a read of the same form:
# the kind, what the message names, the write, the read ("\n" a line
# break).  A whole record's write names each owned field.
fieldCases=(
    'flags-or@hostNode::hostFlags@h->hostFlags |= 1;@unsigned flags = h->hostFlags | 1;'
    'count-set@hostNode::inactivityCount@h->inactivityCount = 0;@int count = h->inactivityCount + 0;'
    'word-set@hostNode::status@h->status[0] = 0;@unsigned word = h->status[0];'
    'count-increment@hostNode::inactivityCount@++h->inactivityCount;@int next = h->inactivityCount + 1;'
    'words-filled@hostNode::status@memset(h->status, 0, 8);@char words[8]; memcpy(words, h->status, 8);'
    'call-result@hostNode::hostFlags@node(h)->hostFlags = 1;@bool one = node(h)->hostFlags == 1;'
    'record-reference@hostNode::hostFlags@hostNode& r = *h; r.hostFlags = 1;@hostNode& r = *h; unsigned f = r.hostFlags;'
    'lambda-parameter@hostNode::inactivityCount@auto f = [](hostNode* n) { n->inactivityCount = 0; }; f(h);@auto f = [](const hostNode* n) { return n->inactivityCount; }; short n = f(h);'
    'auto-pointer@hostNode::hostFlags@auto* n = h; n->hostFlags |= 1;@auto* n = h; unsigned f = n->hostFlags;'
    'auto@hostNode::hostFlags@auto n = h; n->hostFlags |= 1;@auto n = h; unsigned f = n->hostFlags & 1;'
    'field-pointer@hostNode::hostFlags@unsigned* p = &h->hostFlags; *p = 1;@const unsigned* p = &h->hostFlags; unsigned f = *p;'
    'field-reference@hostNode::hostFlags@unsigned& r = h->hostFlags; r = 1;@const unsigned& r = h->hostFlags; unsigned f = r;'
    'reinterpret-cast@hostNode::hostFlags@*reinterpret_cast<char*>(&h->hostFlags) = 1;@char b = *reinterpret_cast<const char*>(&h->hostFlags);'
    'c-cast@hostNode::hostFlags@*(char*)&h->hostFlags = 1;@char b = *(const char*)&h->hostFlags;'
    'const-cast@hostNode::hostFlags@const_cast<unsigned&>(c->hostFlags) = 1;@unsigned f = const_cast<hostNode*>(c)->hostFlags;'
    'static-cast@hostNode::hostFlags@static_cast<hostNode*>(v)->hostFlags = 1;@unsigned f = static_cast<hostNode*>(v)->hostFlags + static_cast<unsigned>(h->inactivityCount);'
    'type-alias@hostNode::hostFlags@using node_t = hostNode; node_t* n = h; n->hostFlags = 1;@using node_t = hostNode; node_t* n = h; unsigned f = n->hostFlags;'
    'two-lines@hostNode::hostFlags@h->hostFlags\n        = 1;@bool one = h->hostFlags\n        == 1;'
    'swap@hostNode::hostFlags@unsigned x = 0; std::swap(h->hostFlags, x);@unsigned x = h->hostFlags, y = 0; std::swap(x, y);'
    'record-copy@hostNode::status@*h = hostNode();@hostNode copy = *h; copy.hostFlags = 0;'
    'record-memset@hostNode::inactivityCount@memset(h, 0, sizeof *h);@char bytes[sizeof *h]; memcpy(bytes, h, sizeof bytes);'
    'global-set@::lowSock@lowSock = 0;@int sock = lowSock;'
    'global-pointer@::lowSock@int* p = &lowSock; *p = 1;@const int* p = &lowSock; int sock = *p;'
    'view-const-cast@::lowPort@const_cast<int&>(lowPort) = 1;@int port = lowPort + lowCounts[0]; const int& same = lowPort; port += same;'
    'view-pointer-cast@::lowPort@*const_cast<int*>(&lowPort) = 1;@const int* p = &lowPort; int port = *p;'
    'view-c-cast@::lowPort@++(int&)lowPort;@int port = (int)lowPort + 1;'
    'view-element@::lowCounts@const_cast<int&>(lowCounts[1]) = 1;@int c = lowCounts[1];'
    'view-array-cast@::lowCounts@const_cast<int*>(lowCounts)[2] = 1;@const int* p = lowCounts; int c = p[2];'
    'record-swap@hostNode::status@hostNode x = *h; std::swap(*h, x);@hostNode x = *h, y = x; std::swap(x, y);'
    'record-reference-argument@hostNode::hostFlags@auto keep = [](hostNode& n) { return n.hostFlags; }; keep(*h);@auto keep = [](const hostNode& n) { return n.hostFlags; }; unsigned f = keep(*h);'
    'placement-new@hostNode::inactivityCount@new (h) hostNode();@hostNode x = *h; new (&x) hostNode();'
    'member-pointer@hostNode::hostFlags@unsigned hostNode::*m = &hostNode::hostFlags; h->*m = 1;@const unsigned hostNode::*m = &hostNode::hostFlags; unsigned f = h->*m;'
    'fill-n@hostNode::status@std::fill_n(h->status, 2, 0u);@unsigned words[2]; std::copy_n(h->status, 2, words);'
    'fill-n-address@hostNode::hostFlags@std::fill_n(&h->hostFlags, 1, 0u);@unsigned f = 0; std::fill_n(&f, 1, h->hostFlags);'
)
# The forms the check cannot see, each a write it passes: what lies behind
# a pointer field's value (or a record's untyped address) once it is copied
# or handed on is no access to the field.  layercheck.sh's header and the
# README list the same forms in the same words, and the unit that names
# the record only by pasting (below, beside the forward declarations).
unseenCases=(
    'pointer-value-argument@auto clear = [](unsigned* w) { w[0] = 0; }; clear(h->status);'
    'pointer-value-copy@unsigned* w = h->status; w[0] = 0;'
    'untyped-copy@void* p = h; memset(p, 0, sizeof *h);'
)
# The first five, which a reading of the text alone catches too, each in
# a source of its own; then every form in one source, one a line (in
# braces) from line 9, each refused with its own line; then every read.
writes=()
reads=()
patterns=()
line=9
for i in "${!fieldCases[@]}"; do
    IFS=@ read -r kind field write read <<<"${fieldCases[$i]}"
    want="^owned field: high/high\.cc:LINE writes $field, which only low(, mid/mid\.c)? may write\$"
    if ((i < 5)); then
        run "field-$kind-by-another" 1 "${want/LINE/9}" \
            "$low_ok" "$mid_ok" "$(high_field "$write")"
    fi
    writes+=("{ $write }")
    patterns+=("$kind@${want/LINE/$line}")
    # Each "\n" of a form is a line break.
    breaks=${write//[^$'\\']/}
    line=$((line + 1 + ${#breaks}))
    reads+=("{ $read }")
done
run field-write 1 "$(printf '%s\n' "${patterns[@]}")" "$low_ok" "$mid_ok" \
    "$(high_field "${writes[@]}")"
# Every read, and the writes of a record the function holds by value, in
# one source of the top layer.
run field-reads 0 'every library uses only the layers below it' "$low_ok" "$mid_ok" \
    "$(high_field "${reads[@]}" 'hostNode mine = *h; mine.hostFlags = 1; memset(&mine, 0, sizeof mine);')"
for entry in "${unseenCases[@]}"; do
    run "unseen-${entry%%@*}" 0 'every library uses only the layers below it' "$low_ok" "$mid_ok" \
        "$(high_field "${entry#*@}")"
done
# A write through a cast of a record's address in a file that only
# forward-declares the record: refused alone in its batch, and beside a
# file that includes the record's header, with the same line.
for beside in '' ' beside'; do
    run "forward-declared${beside:+-beside}" 1 \
        '^owned field: high/high\.cc:5 writes hostNode::hostFlags, which only low may write$' \
        "$low_ok" "$mid_ok" "batch fwd$beside"
done
run unseen-pasted-record-name 0 'every library uses only the layers below it' "$low_ok" "$mid_ok" \
    "batch pasted"
run empty-archive 1 'libroq_mid\.a is empty' "$low_ok" - "$high_ok"
run archive-defining-nothing 1 'libroq_mid\.a is empty' "$low_ok" "$mid_nothing" "$high_ok"
run unlisted-library 2 'libroq_extra\.a is not a layer' "$low_ok" "$mid_ok" "$high_ok" extra
run missing-library 2 'libroq_high\.a not found' nohigh
wait

passed=0
failed=0
for name in "${names[@]}"; do
    if [ ! -s "$work/$name/result" ]; then
        echo "FAIL $name: no result (fixture not built)"
        failed=$((failed + 1))
        continue
    fi
    cat "$work/$name/result"
    passed=$((passed + $(grep -c '^ok ' "$work/$name/result" || true)))
    failed=$((failed + $(grep -c '^FAIL ' "$work/$name/result" || true)))
done
echo "layercheck_test: $passed passed, $failed failed"
((failed == 0))
