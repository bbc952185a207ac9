#!/usr/bin/env bash
# Tests of scripts/unitcheck.sh on copies of the unit and the README that
# disagree in each way it must find, and on the project's own pair, which
# must agree.  Each case wants the exit status and a line of the output.
#
# Usage: bash scripts/unitcheck_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# case NAME STATUS TEXT UNIT README
case_() {
    local name=$1 want=$2 text=$3 status=0 out
    out=$(bash "$top/scripts/unitcheck.sh" "$4" "$5" 2>&1) || status=$?
    if [ "$status" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
        echo "unitcheck_test: $name: status $status (want $want), output:"
        echo "$out"
        failed=1
    else
        echo "unitcheck_test: $name: ok"
    fi
}

unit=$top/deploy/roq.service.in
readme=$top/README.md
case_ "the project's own unit and README" 0 "sandbox settings are the README's kept list" \
    "$unit" "$readme"

# A setting the README leaves out, set in the unit.
sed 's/^LockPersonality=yes$/&\nProtectControlGroups=yes/' "$unit" >"$work/leftout.service"
case_ "a left-out setting in the unit" 1 \
    "ProtectControlGroups is set in $work/leftout.service but $readme lists it as left out" \
    "$work/leftout.service" "$readme"

# A kept setting missing from the unit.
grep -v '^RestrictRealtime=' "$unit" >"$work/missing.service"
case_ "a kept setting missing from the unit" 1 \
    "RestrictRealtime is kept by $readme but not set in $work/missing.service" \
    "$work/missing.service" "$readme"

# A sandbox setting the README does not mention at all.
sed 's/^LockPersonality=yes$/&\nProtectFoo=yes/' "$unit" >"$work/unlisted.service"
case_ "a setting the README does not list" 1 \
    "ProtectFoo is set in $work/unlisted.service but $readme does not list it" \
    "$work/unlisted.service" "$readme"

# A setting of another section is not the service's sandbox.
sed 's/^\[Install\]$/&\nProtectHome=yes/' "$unit" >"$work/install.service"
case_ "a setting outside [Service]" 0 "sandbox settings are the README's kept list" \
    "$work/install.service" "$readme"

# A README without the lists.
printf '# roq\n' >"$work/README.md"
case_ "a README without the lists" 1 "has no" "$unit" "$work/README.md"

exit "$failed"
