#!/usr/bin/env bash
# Runs scripts/test against stand-ins for its steps (install, build, ctest)
# and checks that a failing build or test run of any variant fails the whole
# script, and that it passes only when every step passed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../test
variants=(plain asan tsan fuzz)
failures=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the script beside stand-ins for the scripts it calls, and a ctest
# stand-in first on PATH. FAIL_BUILD / FAIL_TESTS name the variant whose
# build / test run fails; FAIL_INSTALL_CHECK fails the install check.
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$script" "$work/repo/scripts/test"
cat >"$work/repo/scripts/install-deps" <<'STUB'
#!/usr/bin/env bash
exit 0
STUB
cat >"$work/repo/scripts/build" <<'STUB'
#!/usr/bin/env bash
cd "$(dirname "$0")/.."
if [[ "${FAIL_BUILD:-}" == "$1" ]]; then
  echo "stand-in: build of $1 failed" >&2
  exit 1
fi
mkdir -p "build/$1"
STUB
cat >"$work/repo/scripts/check-install" <<'STUB'
#!/usr/bin/env bash
if [[ -n "${FAIL_INSTALL_CHECK:-}" ]]; then
  echo "stand-in: install check failed" >&2
  exit 1
fi
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/usr/bin/env bash
variant=$(basename "$PWD")
echo "ran $variant" >>"$RAN_LOG"
if [[ "${FAIL_TESTS:-}" == "$variant" ]]; then
  echo "50% tests passed, 1 tests failed out of 2"
  exit 8
fi
echo "100% tests passed, 0 tests failed out of 2"
STUB
chmod +x "$work/repo/scripts/"* "$work/bin/ctest"

# run_case <name> <expected: pass|fail> [VAR=value ...]
run_case() {
  local name=$1 expected=$2
  shift 2
  rm -rf "$work/repo/build"
  local output rc=0
  export RAN_LOG=$work/ran
  : >"$RAN_LOG"
  output=$(env PATH="$work/bin:$PATH" "$@" "$work/repo/scripts/test" 2>&1) || rc=$?
  local passed_line=no
  grep -q "all variants passed" <<<"$output" && passed_line=yes
  local ok=yes
  if [[ $expected == pass ]]; then
    [[ $rc -eq 0 && $passed_line == yes && $(wc -l <"$RAN_LOG") -eq ${#variants[@]} ]] || ok=no
  else
    [[ $rc -ne 0 && $passed_line == no ]] || ok=no
  fi
  if [[ $ok == yes ]]; then
    echo "ok: $name (exit $rc)"
  else
    echo "FAILED: $name: expected to $expected, exit $rc"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

run_case "every step passes" pass
for variant in "${variants[@]}"; do
  run_case "build of $variant fails" fail FAIL_BUILD="$variant"
  run_case "tests of $variant fail" fail FAIL_TESTS="$variant"
done
run_case "install check fails" fail FAIL_INSTALL_CHECK=1

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
