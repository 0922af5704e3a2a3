#!/usr/bin/env bash
# Lint: clang-format over every C++ file of the tree, clang-tidy (.clang-tidy) over the C++
# sources changed since the lint base, ESLint (tests/e2e/eslint.config.mjs) over the page's and
# the browser tests' JavaScript (tests/e2e, tests/package). Prints each finding as file:line:
# message and exits 1 on any.
# ESLint comes from tests/e2e's lock file: `(cd tests/e2e && npm ci)` (the test command runs it).
#   lint.sh BUILD_DIR          BUILD_DIR holds compile_commands.json (a configured build)
# The lint base is the last commit that touched .ci/lint-base: clang-tidy over the whole tree
# takes too long for CI on two cores, so only files changed since then (committed or not) are
# checked. After a whole-tree run is clean (LINT_ALL=1), record that by committing a change to
# .ci/lint-base. LINT_ALL=1 checks every source.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: lint.sh BUILD_DIR}
cd "$root" || exit 1
jobs=$(nproc)
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "lint: clang-format over ${#sources[@]} files"
if ! format_out=$(printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 16 clang-format --dry-run --Werror 2>&1); then
  status=1
fi
if [[ -n $format_out ]]; then
  grep -E '^[^ ].*: (error|warning):' <<<"$format_out" | sed 's/^/lint: format: /'
  status=1
fi

base=$(git log -1 --format=%H -- .ci/lint-base 2>/dev/null)
if [[ ${LINT_ALL:-0} == 1 || -z $base ]]; then
  mapfile -t changed < <(git ls-files '*.cpp')
  echo "lint: clang-tidy over all ${#changed[@]} sources"
else
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base" -- '*.cpp'; git ls-files --others --exclude-standard -- '*.cpp'; } | sort -u)
  echo "lint: clang-tidy over ${#changed[@]} sources changed since $(git log -1 --format='%h %s' "$base" | cut -c1-60)"
fi
# Only what the build compiles has a command line (the fuzz targets are built by clang alone).
checked=()
for f in "${changed[@]}"; do
  [[ -f $f ]] && grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" && checked+=("$f")
done
if ((${#checked[@]})); then
  tidy_out=$(printf '%s\0' "${checked[@]}" | xargs -0 -P "$jobs" -n 2 clang-tidy -p "$build" --quiet 2>/dev/null)
  # Ours only: a system header's finding (Boost's, say) is not this tree's to fix.
  findings=$(grep -E "^$root/.*:[0-9]+:[0-9]+: (warning|error):" <<<"$tidy_out" | sed "s|^$root/||" | sort -u)
  if [[ -n $findings ]]; then
    sed 's/^/lint: tidy: /' <<<"$findings"
    status=1
  fi
fi
eslint=tests/e2e/node_modules/.bin/eslint
if [[ -x $eslint ]]; then
  echo "lint: eslint over web/, tests/e2e/ and tests/package/"
  # Its JSON, printed as the lines above; an ESLint that fails to run says why on stderr.
  if ! eslint_out=$("$eslint" --config tests/e2e/eslint.config.mjs --format json web tests/e2e tests/package); then
    status=1
  fi
  node -e '
    let findings = 0;
    for (const file of JSON.parse(require("fs").readFileSync(0, "utf8") || "[]")) {
      for (const m of file.messages) {
        findings++;
        const where = require("path").relative(process.cwd(), file.filePath);
        console.log(`lint: eslint: ${where}:${m.line || 0}: ${m.message}${m.ruleId ? ` [${m.ruleId}]` : ""}`);
      }
    }
    process.exit(findings ? 1 : 0);' <<<"$eslint_out" || status=1
else
  echo "lint: eslint: not installed; run (cd tests/e2e && npm ci)"
  status=1
fi

if ((status == 0)); then echo "lint: clean"; else echo "lint: FAILED (findings above)"; fi
exit $status
