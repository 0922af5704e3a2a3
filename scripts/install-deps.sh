#!/usr/bin/env bash
# Installs the Debian packages that building, packaging and running velnor need; with --tests also
# those of the tests and benchmarks. Idempotent: apt-get update runs only when a package is missing. Uses
# sudo when not root.
#   install-deps.sh [--tests]
# Only --tests installs openssh-server, which Debian starts as the system's sshd: running velnor
# must not bring a new server to a person's machine. The tests never need that sshd (nor stopped):
# they run their own on loopback ports of their own.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssh-dev libssl-dev libboost1.81-dev libboost-json1.81-dev libcli11-dev
  dpkg-dev file
)
case ${1:-} in
  --tests)
    packages+=(
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      clang clang-format clang-tidy libclang-rt-14-dev
      openssh-server openssh-client dropbear-bin python3 python3-asyncssh
      iproute2 socat procps psmisc
      chromium lintian
    )
    ;;
  "") ;;
  *)
    echo "usage: install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac

# Node.js may come from elsewhere with npm inside; take Debian's only when absent.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  # Installing is the only step that needs root.
  sudo=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: missing ${missing[*]}; run this as root once (no sudo here)" >&2
      exit 1
    fi
    echo "install-deps: installing ${missing[*]} with sudo" >&2
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
