#!/usr/bin/env bash
# Installs what is needed (with sudo when not root), builds in Release and starts velnor as the
# calling user (extra arguments go to velnor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/install-web.sh"
bash "$root/scripts/build.sh" release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=OFF
exec "$root/build/release/host/velnor" --web-root "$root/web" "$@"
