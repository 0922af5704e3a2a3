#!/usr/bin/env bash
# Configures and builds one build folder:
#   build.sh PRESET [cmake options...]   a configure preset of CMakePresets.json (build/PRESET)
#   build.sh DIR [cmake options...]      a folder of its own (any argument with a slash)
# The build's output goes to FOLDER.build.log; on failure its errors are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1
shift
if [[ $target == */* ]]; then
  dir=$target
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
else
  dir=$root/build/$target
  (cd "$root" && cmake --preset "$target" "$@" >/dev/null)
fi
if ! ninja -C "$dir" >"$dir.build.log" 2>&1; then
  grep -a -E -A6 'FAILED|error:' "$dir.build.log" | head -n 120
  exit 1
fi
