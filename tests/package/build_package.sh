#!/usr/bin/env bash
# Makes the package for the other package tests afresh into OUT.
#   build_package.sh PACKAGE_SH BUILD_DIR OUT
set -euo pipefail
package_sh=$1 build=$2 out=$3
rm -rf "$out"
deb=$(bash "$package_sh" "$build" "$out")
echo "package_build: $deb, $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Version Installed-Size Depends
