#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing kelvox needs.
# Idempotent: packages already present are left alone. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  libcurl4-openssl-dev libssl-dev libsqlite3-dev zlib1g-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev libcli11-dev libgtest-dev
  sqlite3 python3 python3-cryptography curl ca-certificates procps
)
if [ "${KELVOX_WITH_BROWSER:-0}" = 1 ]; then
  packages+=(chromium nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
