#!/usr/bin/env bash
# The layering rule: code below the server never includes from server/ or
# agent/. Below the server are the domain areas of src/ (core, security,
# session, tools, and services, apps, batch, relay, infra as they come); each
# area's Routes*.cpp/.h files are its only files that see the server. The
# front ends (main, Cli, Application) are named exceptions until they move to
# a folder of their own.
#
#   scripts/check-layering.sh [SRC_DIR]   checks SRC_DIR (default: src/)
#   scripts/check-layering.sh --self-test adds an upward include to a copy
#                                         of a tree and shows it is refused
#
# Prints each offending line as file:line:text and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

lower_areas=(core security session tools services apps batch relay infra)

check() {
  local src=$1 found=0 area dir
  for area in "${lower_areas[@]}"; do
    dir="$src/$area"
    [ -d "$dir" ] || continue
    while IFS= read -r hit; do
      local file=${hit%%:*}
      local base
      base=$(basename "$file")
      case "$base" in
        Routes*.cpp | Routes*.h) continue ;;
        main.cpp | Cli.cpp | Cli.h | Application.cpp | Application.h) continue ;;
      esac
      echo "upward include: $hit"
      found=1
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](server|agent)/' \
               --include='*.cpp' --include='*.h' "$dir" || true)
  done
  return $found
}

self_test() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/src/core" "$tmp/src/services" "$tmp/src/server"
  printf '#include "core/Json.h"\n' >"$tmp/src/core/Clean.cpp"
  printf '#include "server/HttpReply.h"\n' >"$tmp/src/services/RoutesServices.cpp"
  if ! check "$tmp/src" >/dev/null; then
    echo "self-test: a clean tree was refused" >&2
    return 1
  fi
  local bad
  for bad in 'core/Bad.cpp:#include "server/HttpReply.h"' 'services/Bad.h:#  include <agent/AgentEngine.h>'; do
    local file=${bad%%:*} line=${bad#*:}
    printf '%s\n' "$line" >"$tmp/src/$file"
    if check "$tmp/src" >/dev/null; then
      echo "self-test: the upward include in $file was not found" >&2
      return 1
    fi
    rm "$tmp/src/$file"
  done
  echo "layering self-test: ok"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
  exit $?
fi
if check "${1:-src}"; then
  echo "layering: ok"
else
  echo "layering: files below the server include server/ or agent/ (see above)" >&2
  exit 1
fi
