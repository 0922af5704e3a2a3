# shellcheck shell=bash
# Sourced by the package tests: the package package_build made, and skipping when a tool is
# missing (failing in CI, where every tool is installed).

# The one velnor_*.deb in OUT, or a failure.
package_in() {
  local debs=("$1"/velnor_*.deb)
  if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    echo "no single velnor_*.deb in $1 (package_build makes it)" >&2
    exit 1
  fi
  echo "${debs[0]}"
}

# Exits with the skip status (77) when TOOL is not installed; fails instead in CI.
need_tool() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "$1 not found (scripts/install-deps.sh --tests installs it)"
    [[ ${CI:-} == true ]] && exit 1
    exit 77
  fi
}
