#!/usr/bin/env bash
# Debian's own checks of the package: no errors (warnings are printed, not failed on).
#   lintian.sh OUT
set -euo pipefail
# shellcheck source=tests/package/common.sh
. "$(dirname "$0")/common.sh"
need_tool lintian
deb=$(package_in "$1")
# --allow-root: the test command runs as root; lintian only reads the package.
lintian --allow-root --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb"
echo "package_lintian: no errors"
