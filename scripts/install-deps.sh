#!/usr/bin/env bash
# Installs the system packages that building and testing quillmere need, on
# Debian 12 or 13. Safe to run again; does nothing that is already done.
set -euo pipefail

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(build-essential cmake ninja-build pkg-config git
          libre2-dev libssl-dev libgtest-dev libhiredis-dev redis-server)

# Whether apt can install package $1. The output is read whole before it is
# matched: under pipefail, `apt-cache ... | grep -q` fails whenever grep stops
# reading before apt-cache has written everything.
has_candidate() {
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
  [[ $policy == *"Candidate: "[0-9]* ]]
}

# Boost.JSON: a versioned package on Debian 12, an unversioned one on 13.
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
if has_candidate libboost-json-dev; then
  packages+=(libboost-json-dev)
else
  packages+=(libboost-json1.81-dev)
fi

# clang and libFuzzer for the harnesses in fuzz/. The core's C++23 needs
# clang 16 or later: Debian 12's default clang is 14, so take clang-16 there.
if has_candidate clang-16; then
  packages+=(clang-16 libclang-rt-16-dev)
else
  packages+=(clang libclang-rt-dev)
fi

# A Python that can make virtual environments.
if ! command -v python3 >/dev/null || ! python3 -c 'import venv, ensurepip' 2>/dev/null; then
  packages+=(python3 python3-venv python3-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || status=""
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
