#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and nothing
# when all of them are present.  Safe to run again and again.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libtirpc-dev tcl8.6-dev
          libxml2-dev libhwloc-dev nettle-dev libnss-wrapper libpam0g-dev iproute2
          util-linux clang-format libbenchmark-dev clang
          libclang-rt-14-dev lld clang-tools valgrind)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: run as root to install packages" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
