#!/usr/bin/env bash
# Installs the system packages that building and testing quillmere need, on
# Debian 12 or 13. Safe to run again; does nothing that is already done.
set -euo pipefail

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(build-essential cmake ninja-build pkg-config git
          libre2-dev libssl-dev libgtest-dev libhiredis-dev redis-server)

# Boost.JSON: a versioned package on Debian 12, an unversioned one on 13.
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
if apt-cache policy libboost-json-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  packages+=(libboost-json-dev)
else
  packages+=(libboost-json1.81-dev)
fi

# clang and libFuzzer for the harnesses in fuzz/. The core's C++23 needs
# clang 16 or later: Debian 12's default clang is 14, so take clang-16 there.
if apt-cache policy clang-16 2>/dev/null | grep -q 'Candidate: [0-9]'; then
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
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
