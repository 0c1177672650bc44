#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing kelvox needs,
# and the npm packages of the browser tests. Idempotent: what is already
# present is left alone. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  libcurl4-openssl-dev libssl-dev libsqlite3-dev zlib1g-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev libcli11-dev libgtest-dev
  sqlite3 python3 python3-venv python3-cryptography curl ca-certificates procps
)
# The web UI build checks its script with Node.js, and the browser tests
# drive Debian's Chromium through Node. A Node.js that already brings its own
# npm is kept as it is; Debian's npm is added only where none is present.
packages+=(chromium)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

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

# The browser-test package (tests/ui), installed exactly as locked. Skipped
# when node_modules already holds what the lock file names.
ui=$(cd "$(dirname "$0")/.." && pwd)/tests/ui
if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.kelvox-installed-lock"; then
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ui/package-lock.json" "$ui/node_modules/.kelvox-installed-lock"
fi
