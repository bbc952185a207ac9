#!/usr/bin/env bash
# Tests of scripts/layercheck.sh on archives made here: three layers (low,
# mid, high) of one tiny C file each, beside a README whose Layout table
# orders them (and whose Owned writers table lets only low and mid call
# lowStore, and only low, or mid's mid.c for one field, write the fields
# of the record in low/rec.h) and a program whose main file defines a
# function of its own.
# Each case builds its libraries, runs a copy of the check on them and
# wants its exit status and a line of its output.  Needs only the C
# compiler and binutils: it runs in a few seconds, without the project's
# build.
#
# Usage: bash scripts/layercheck_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sources the cases combine.
# lowStore is an owned writer: mid may call it, high may not.  The fields
# of struct hostNode are low's; low/rec.h declares the record, and a
# record of another type with fields of the same names.
rec_h='struct hostNode { unsigned* status; unsigned hostFlags; short inactivityCount; };
struct other { unsigned hostFlags; int status; };'
low_ok='#include "low/rec.h"
#include <string.h>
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
# Writes of low's fields from the top layer, one kind a source: the line
# the check must name.
high_field() {
    printf '%s\n' '#include "low/rec.h"' '#include <string.h>' 'int midCount(void);' \
        'int highCount(const char* s) { return midCount() + (s != 0); }' \
        'void highMark(struct hostNode* h) {' "    $1" '}'
}
main_c='#include <stdio.h>
int highCount(const char* s);
int mainOnly(void) { return 2; }
int main(void) { printf("%d\n", highCount("x")); return 0; }'

# lib DIR NAME SOURCE: DIR/build/libroq_NAME.a from SOURCE ("-" for an
# archive without members).
lib() {
    local dir=$1 name=$2 src=$3
    mkdir -p "$dir/build/$name"
    rm -f "$dir/build/$name/libroq_$name.a"
    if [ "$src" = - ]; then
        ar rc "$dir/build/$name/libroq_$name.a"
        return
    fi
    mkdir -p "$dir/$name"
    printf '%s\n' "$src" >"$dir/$name/$name.c"
    "$cc" -c -fPIC -I "$dir" -o "$dir/build/$name/$name.o" "$dir/$name/$name.c"
    ar rcs "$dir/build/$name/libroq_$name.a" "$dir/build/$name/$name.o"
}

# fixture DIR LOW MID HIGH [EXTRA]: the README, a copy of the check, the
# three libraries, and (EXTRA given) a fourth library named EXTRA that the
# table does not list.  The program is linked when its libraries link.
fixture() {
    local dir=$1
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

| field | layers (or files) that may write it |
|---|---|
| `hostNode::status` | low |
| `hostNode::hostFlags` | low |
| `hostNode::inactivityCount` | low, mid/mid.c |

## After the layout
EOF
    mkdir -p "$dir/low"
    printf '%s\n' "$rec_h" >"$dir/low/rec.h"
    lib "$dir" low "$2"
    lib "$dir" mid "$3"
    lib "$dir" high "$4"
    [ -z "${5:-}" ] || lib "$dir" "$5" "$low_ok"
    printf '%s\n' "$main_c" >"$dir/src/main.c"
    "$cc" -o "$dir/build/prog" "$dir/src/main.c" "$dir/build/high/libroq_high.a" \
        "$dir/build/mid/libroq_mid.a" "$dir/build/low/libroq_low.a" 2>/dev/null || true
}

# run NAME STATUS PATTERN LOW MID HIGH [EXTRA]: in the background, the
# check on that fixture, which must exit with STATUS and print a line
# matching PATTERN (an extended regular expression).  A LOW of "nohigh"
# means the clean libraries less the top one's archive.  The cases run side
# by side: each is mostly the check's own start-up.
names=()
run() {
    local name=$1 want=$2 pattern=$3
    shift 3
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
        if [ "$status" -eq "$want" ] && grep -Eq -- "$pattern" "$dir/out"; then
            echo "ok $name" >"$dir/result"
        else
            {
                echo "FAIL $name: exit $status (want $want), no line matching /$pattern/ in:"
                sed 's/^/    /' "$dir/out"
            } >"$dir/result"
        fi
    ) &
}

run clean 0 'every library uses only the layers below it' "$low_ok" "$mid_ok" "$high_ok"
run upward-call 1 '^upward: libroq_low uses midCount from libroq_mid$' \
    "$low_up" "$mid_ok" "$high_ok"
run call-into-main 1 '^undefined: libroq_mid uses mainOnly, which no library defines$' \
    "$low_ok" "$mid_main" "$high_ok"
run owned-writer-called-by-another 1 \
    '^owned: libroq_high uses lowStore, which only its owners may call$' \
    "$low_ok" "$mid_ok" "$high_owned"
# A direct write of an owned field from a layer that does not own it.
for c in 'flags-or:h->hostFlags |= 1;:hostFlags' \
    'count-set:h->inactivityCount = 0;:inactivityCount' \
    'word-set:h->status[0] = 0;:status' \
    'count-increment:++h->inactivityCount;:inactivityCount' \
    'words-filled:memset(h->status, 0, 8);:status'; do
    IFS=: read -r kind code field <<<"$c"
    run "field-$kind-by-another" 1 \
        "^owned field: high/high\.c:6 writes hostNode::$field, which only low(, mid/mid\.c)? may write\$" \
        "$low_ok" "$mid_ok" "$(high_field "$code")"
done
run empty-archive 1 'libroq_mid\.a is empty' "$low_ok" - "$high_ok"
run archive-defining-nothing 1 'libroq_mid\.a is empty' "$low_ok" "$mid_nothing" "$high_ok"
run unlisted-library 2 'libroq_extra\.a is not a layer' "$low_ok" "$mid_ok" "$high_ok" extra
run missing-library 2 'libroq_high\.a not found' nohigh
wait

passed=0
failed=0
for name in "${names[@]}"; do
    if [ -f "$work/$name/result" ] && grep -q '^ok ' "$work/$name/result"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
    cat "$work/$name/result" 2>/dev/null || echo "FAIL $name: no result (fixture not built)"
done
echo "layercheck_test: $passed passed, $failed failed"
((failed == 0))
