#!/usr/bin/env bash
# The systemd unit's sandbox against the README's account of it: every
# setting the README lists as kept is in the unit's [Service] section,
# none it lists as left out is there, and every sandbox setting the unit
# has is listed as kept.  A setting is one name (UMask=0022 and User= in
# the README stand for UMask and User).  Prints each disagreement and exits
# 1 when there is one.
#
# Usage: bash scripts/unitcheck.sh [unit template] [README]
#        (default deploy/roq.service.in and README.md)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
unit=${1:-$top/deploy/roq.service.in}
readme=${2:-$top/README.md}

# The setting names in backquotes (capitalised words; paths and index
# names are not settings) of the README's list item that begins with
# "- <label>", up to the next item or the end of the list.
listed() {
    awk -v label="- $1" '
        index($0, label) == 1 { on = 1 }
        on && /^- / && index($0, label) != 1 { on = 0 }
        on && /^$/ { on = 0 }
        on { print }
    ' "$readme" | grep -o '`[^`]*`' | tr -d '`' | sed 's/=.*//' | grep -E '^[A-Z][A-Za-z]+$' |
        sort -u
}

# The settings of the unit's [Service] section that confine the service.
sandboxed() {
    awk '
        /^\[/ { service = ($0 == "[Service]") }
        service && /^[A-Za-z]+=/ { sub(/=.*/, ""); print }
    ' "$unit" | grep -E '^(Protect|Private|Restrict|NoNewPrivileges$|LockPersonality$|MemoryDenyWriteExecute$|SystemCall|CapabilityBoundingSet$|AmbientCapabilities$|UMask$|ReadOnlyPaths$|ReadWritePaths$|InaccessiblePaths$|DevicePolicy$|DeviceAllow$|IPAddress|User$|DynamicUser$|RemoveIPC$|KeyringMode$)' |
        sort -u
}

kept=$(listed "kept:" || true)
left=$(listed "left out" || true)
have=$(sandboxed || true)
status=0
if [ -z "$kept" ] || [ -z "$left" ]; then
    echo "unitcheck: $readme has no \"- kept:\" or \"- left out\" list of the unit's settings"
    exit 1
fi
for name in $kept; do
    grep -qx "$name" <<<"$have" ||
        { echo "unitcheck: $name is kept by $readme but not set in $unit"; status=1; }
done
for name in $left; do
    if grep -qx "$name" <<<"$have"; then
        echo "unitcheck: $name is set in $unit but $readme lists it as left out"
        status=1
    fi
done
for name in $have; do
    grep -qx "$name" <<<"$kept" || grep -qx "$name" <<<"$left" ||
        { echo "unitcheck: $name is set in $unit but $readme does not list it"; status=1; }
done
if ((status == 0)); then
    echo "unitcheck: the unit's $(wc -w <<<"$have") sandbox settings are the README's kept list"
fi
exit "$status"
