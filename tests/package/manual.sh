#!/usr/bin/env bash
# The shipped manual page documents exactly the options the shipped velnor --help lists, has
# the sections people look for and names the package's version.
#   manual.sh OUT
set -euo pipefail
# shellcheck source=tests/package/common.sh
. "$(dirname "$0")/common.sh"
deb=$(package_in "$1")
root=$(mktemp -d /tmp/velnor-package-XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
page=$(gzip -dc "$root/usr/share/man/man1/velnor.1.gz")

# Options as --help prints them ("  -h,--help  ...", "  --port UINT ..."), and as the manual's
# option list has them (".TP" then ".B \-\-port" or ".BR \-h ", " \-\-help").
help_options=$("$root/usr/bin/velnor" --help | grep -oE '^ +-[^ ]+' | tr ',' '\n' | tr -d ' ' | grep -E '^-' | sort -u)
manual_options=$(awk '/^\.SH OPTIONS/{on=1; next} /^\.SH/{on=0} on && prev==".TP"{print} {prev=$0}' <<<"$page" |
  sed 's/\\-/-/g' | grep -oE '(^| |")-{1,2}[a-z][a-z-]*' | tr -d ' "' | sort -u)
status=0
if [[ $help_options != "$manual_options" ]]; then
  echo "package_manual: --help and the manual's OPTIONS differ (< --help, > manual):"
  diff <(echo "$help_options") <(echo "$manual_options") || true
  status=1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS" "OPENED URLS"; do
  if ! grep -qE "^\.SH \"?$section\"?$" <<<"$page"; then
    echo "package_manual: no section $section"
    status=1
  fi
done
version=$(dpkg-deb -f "$deb" Version)
if ! grep -qE "^\.TH VELNOR 1 \"[^\"]*\" \"velnor $version\"" <<<"$page"; then
  echo "package_manual: the manual's title line does not name velnor $version"
  status=1
fi
# man itself reads it without complaint.
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/velnor.1.gz" 2>&1 >/dev/null)
  if [[ -n $warnings ]]; then
    echo "package_manual: man warns: $warnings"
    status=1
  fi
fi
((status == 0)) && echo "package_manual: options agree: $(tr "\n" " " <<<"$help_options")"
exit $status
