#!/usr/bin/env bash
# Checks base/roq/hotpath.order, the daemon's request path in link order
# (README, "Build options"), against the daemon it was linked into:
#
# 1. Every name the file lists is a symbol of the daemon (nm): a function
#    renamed or gone would only lose its place, and the lost place would
#    cost each request a page or two.  Fails naming each one missing.
# 2. Every function of the daemon that runs on each request is listed: the
#    daemon runs under callgrind as the master of a two-host cluster on
#    loopback (bench/hotpath/hotpathping.cc starts it and sends the
#    traffic: once it has taken over and warmed up, ROUNDS rounds of twice
#    a lone ping and a burst of sixteen pings from two local sockets, whose
#    tail it reads as a batch).  A function of the daemon's own binary (not
#    of libc, libtirpc or the C++ library) called at least ROUNDS times
#    more than in as long a time without requests, once a round or more,
#    must be in the file.  Fails naming each one missing, with its calls; a
#    new one goes where the path meets it, under its comment.
#
# The build runs it when -DROQ_HOTPATH_ORDER=ON (an optimised build with
# lld) each time the daemon or the file changes; it takes some 30 seconds.
# By hand, after a change of the path's functions:
#
#   cmake -S . -B build/order -DCMAKE_BUILD_TYPE=Release -DROQ_HOTPATH_ORDER=ON -DROQ_TESTS=OFF
#   cmake --build build/order -j2 --target roq roq_hotpathping
#   bash scripts/hotpathcheck.sh build/order/base/roq/roq build/order/bench/hotpath/roq_hotpathping
#
# ROUNDS=n sets the rounds (default 100).  HOTPATH_SHOW=1 also prints every
# function of the daemon called at least ROUNDS times, listed or not, with
# its calls.  On a failure of the second check the callgrind output is
# kept, and its place printed.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
    echo "usage: $0 <roq-binary> <roq_hotpathping>" >&2
    exit 2
fi
roq=$1
client=$2
order="$top/base/roq/hotpath.order"
rounds=${ROUNDS:-100}

# Functions that may run on every request and stay out of the file (their
# symbol names), each with the reason.  None so far.
exempt=()

symbols=$(mktemp)
work=$(mktemp -d)
keep=0
cleanup() {
    rm -f "$symbols"
    [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
nm --defined-only "$roq" | awk 'NF == 3 { print $2, $3 }' >"$symbols"

# 1. Every name listed is the daemon's.
missing=$(grep -v -e '^#' -e '^[[:space:]]*$' "$order" | sort -u |
    comm -23 - <(awk '{ print $2 }' "$symbols" | sort -u))
if [ -n "$missing" ]; then
    echo "hotpathcheck: base/roq/hotpath.order names what $roq does not have:" >&2
    sed 's/^/  /' <<<"$missing" >&2
    exit 1
fi

# 2. Every function that runs on each request is listed.
if ! "$client" "$rounds" "$work" "$(command -v callgrind_control)" \
    "$(command -v valgrind)" --tool=callgrind --demangle=no --callgrind-out-file="$work/callgrind.out" \
    "$roq" >"$work/client.out" 2>&1; then
    keep=1
    echo "hotpathcheck: the daemon under callgrind did not answer every request:" >&2
    cat "$work/client.out" >&2
    echo "  (its output: $work/daemon.out)" >&2
    exit 1
fi
python3 - "$work/callgrind.out" "$(readlink -f "$roq")" "$rounds" "$order" "$symbols" \
    "${HOTPATH_SHOW:-0}" "${exempt[@]}" <<'EOF' || { keep=1; echo "  (callgrind output: $work)" >&2; exit 1; }
import re, subprocess, sys

out, binary, rounds, order, symbols, show = sys.argv[1:7]
rounds = int(rounds)
exempt = set(sys.argv[7:])
listed = {l.strip() for l in open(order) if l.strip() and not l.startswith("#")}
functions = {s.split()[1] for s in open(symbols) if s.split()[0] in "TtWw"}

# The calls of each function of the daemon in one file of callgrind's.
def calls(path):
    # Names are compressed: "(id) name" the first time, "(id)" after.
    # Objects (ob, cob) share their ids, and so do functions (fn, cfn).
    names = {"ob": {}, "fn": {}}
    def name(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "")
    ob = cob = cfn = None
    counts = {}
    for line in open(path):
        key, eq, value = line.rstrip("\n").partition("=")
        if not eq:
            continue
        if key == "ob":
            ob = name("ob", value)
        elif key == "fn":
            name("fn", value)
            cob = None
        elif key == "cob":
            cob = name("ob", value)
        elif key == "cfn":
            cfn = name("fn", value)
        elif key == "calls":
            # What counts is the callee's object: the caller's unless a
            # cob line named another.
            if (cob or ob) == binary:
                # A recursive function's deeper calls carry "'2" and so on.
                f = re.sub(r"'\d+$", "", cfn)
                counts[f] = counts.get(f, 0) + int(value.split()[0])
            cob = None
    return counts

# The rounds' calls less those of as long a time without requests, so that
# what the daemon does by the clock is not taken for the requests' work,
# however slowly the machine ran them.
busy, idle = calls(out + ".1"), calls(out + ".2")
net = {f: n - idle.get(f, 0) for f, n in busy.items()}
hot = sorted((f for f, n in net.items() if n >= rounds and f in functions), key=lambda f: -net[f])

def demangled(fs):
    if not fs:
        return {}
    r = subprocess.run(["c++filt"], input="\n".join(fs), capture_output=True, text=True)
    return dict(zip(fs, r.stdout.splitlines()))

plain = demangled(hot)
if show != "0":
    print(f"hotpathcheck: functions of the daemon called at least {rounds} times:")
    for f in hot:
        print(f"  {net[f]:8} {'listed  ' if f in listed else 'unlisted'} {f}  ({plain[f]})")
lacking = [f for f in hot if f not in listed and f not in exempt]
if lacking:
    print(f"hotpathcheck: functions the daemon ran at least once a round ({rounds} rounds of "
          "pings) that base/roq/hotpath.order lacks:", file=sys.stderr)
    for f in lacking:
        print(f"  {f}  ({net[f]} calls; {plain[f]})", file=sys.stderr)
    sys.exit(1)
print(f"hotpathcheck: base/roq/hotpath.order names the daemon's symbols and lists its "
      f"{len(hot)} functions called once a request or more ({rounds} rounds)")
EOF
