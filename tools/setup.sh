#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when all are there.
# Extra package names may be given as arguments (the test command adds the
# fuzzing toolchain).
set -euo pipefail
packages=(g++ make cmake libboost-dev libboost-regex-dev libgtest-dev zlib1g-dev libexpat1-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
