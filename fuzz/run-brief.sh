#!/usr/bin/env bash
# Builds every libFuzzer target (executables named fuzz_*) with clang in its own build folder
# and runs each briefly. Fails when a target does not build or finds a crash.
#   fuzz/run-brief.sh [BUILD_DIR]     FUZZ_SECONDS=20 by default
# Target fuzz_<folder>_<name> starts from fuzz/<folder>/corpus/<name> (else fuzz/<folder>/corpus);
# the seeds are copied, so the source tree is never written to. Crash inputs are kept in
# BUILD_DIR/fuzz-artifacts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VELNOR_FUZZ_BUILD_DIR:-$root/build/fuzz}}
seconds=${FUZZ_SECONDS:-20}

# The "fuzz" preset of CMakePresets.json, in the given folder.
(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "run-brief: no fuzz targets found" >&2
  exit 1
fi
ninja -C "$build" "${targets[@]}"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for target in "${targets[@]}"; do
  binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  rest=${target#fuzz_}
  folder=${rest%%_*}
  name=${rest#*_}
  seeds="$root/fuzz/$folder/corpus/$name"
  [[ -d $seeds ]] || seeds="$root/fuzz/$folder/corpus"
  corpus=$(mktemp -d "$build/corpus-$target.XXXXXX")
  [[ -d $seeds ]] && cp -r "$seeds/." "$corpus/" 2>/dev/null || true
  echo "run-brief: $target for ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$corpus" 2>"$build/$target.log"; then
    echo "run-brief: $target FAILED; log: $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" | sed "s/^/  /" || true
  fi
  rm -rf "$corpus"
done
exit $status
