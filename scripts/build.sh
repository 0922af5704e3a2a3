#!/usr/bin/env bash
# Configures and builds one build folder:
#   build.sh PRESET [cmake options...]   a configure preset of CMakePresets.json (build/PRESET)
#   build.sh DIR [cmake options...]      a folder of its own (any argument with a slash)
#   --target NAME (repeatable, anywhere after the first argument) builds only that target.
# The build's output goes to FOLDER.build.log; on failure its errors are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1
shift
options=()
targets=()
while (($#)); do
  if [[ $1 == --target ]]; then
    targets+=("$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
if [[ $target == */* ]]; then
  dir=$target
  cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
else
  dir=$root/build/$target
  (cd "$root" && cmake --preset "$target" "${options[@]}" >/dev/null)
fi
if ! ninja -C "$dir" "${targets[@]}" >"$dir.build.log" 2>&1; then
  grep -a -E -A6 'FAILED|error:' "$dir.build.log" | head -n 120
  exit 1
fi
