#!/usr/bin/env bash
# Builds the Debian package velnor_VERSION_ARCH.deb (CPack; Depends from the libraries the binary
# links) and prints its path.
#   package.sh                     installs what building needs, builds build/release and writes
#                                  the package into build/
#   package.sh BUILD_DIR [OUT_DIR] packages a build folder whose velnor is built already (the tests
#                                  package build/ci this way); OUT_DIR defaults to BUILD_DIR/package
# Install it with: sudo apt install ./build/velnor_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if (($# == 0)); then
  bash "$root/scripts/install-deps.sh"
  bash "$root/scripts/install-web.sh"
  bash "$root/scripts/build.sh" release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=OFF --target velnor
  build=$root/build/release
  out=$root/build
else
  build=$(cd "$1" && pwd)
  out=${2:-$build/package}
fi
if [[ ! -x $build/host/velnor || ! -f $build/CPackConfig.cmake ]]; then
  echo "package: $build holds no built velnor (configure and build it first)" >&2
  exit 1
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.cpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Files the package ships get the modes the install rules give them, whatever the caller's umask.
umask 022
if ! cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$work"/velnor_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  cat "$work/cpack.log" >&2
  echo "package: cpack made no single velnor_*.deb" >&2
  exit 1
fi
name=$(basename "${debs[0]}")
mv -f "${debs[0]}" "$out/$name"
echo "$out/$name"
