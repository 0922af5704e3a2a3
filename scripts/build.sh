#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [cmake options...]
set -euo pipefail
dir=$1
shift
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@" >/dev/null
if ! ninja -C "$dir" >"$dir.build.log" 2>&1; then
  grep -E -A6 'FAILED|error:' "$dir.build.log" | head -n 120
  exit 1
fi
