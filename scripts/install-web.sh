#!/usr/bin/env bash
# Installs the page's terminal (xterm.js and its add-ons) from npm into web/node_modules, exactly
# as web/package-lock.json pins it. The host serves it from there; nothing of it is committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/web"
npm ci --no-audit --no-fund --loglevel=error
