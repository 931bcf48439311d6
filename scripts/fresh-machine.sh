#!/usr/bin/env bash
# Proves the README's two commands on a clean clone as a newcomer's machine
# has it: the GoogleTest packages' headers and CMake files cannot be seen
# (scripts/without-packages.sh). make demo must work with no GoogleTest at
# all and make check must say which packages it needs; with Debian's
# GoogleTest sources, as the project's machine kind comes new, make check
# must build and pass every test. A failed configure must not stick. Run as
# root from a git checkout; checks what HEAD holds.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
    echo "fresh-machine: FAILED: $*" >&2
    exit 1
}
step() { printf '\n== fresh-machine: %s\n' "$*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/ipcq"
hide=scripts/without-packages.sh
cd "$work/ipcq"

step "make demo with no GoogleTest at all"
$hide libgtest-dev libgmock-dev googletest -- make demo >"$work/demo.log" 2>&1 ||
    fail "make demo: $(tail -20 "$work/demo.log")"
grep -q '^-- Tests left out: ' "$work/demo.log" || fail "configure did not say the tests were left out"
grep -q '^Found 5 services:$' "$work/demo.log" || fail "the tour did not run: $(tail -20 "$work/demo.log")"

step "make check with no GoogleTest at all names the packages"
if $hide libgtest-dev libgmock-dev googletest -- make check >"$work/check.log" 2>&1; then
    fail "make check passed without GoogleTest"
fi
grep -q '^make: the tests need GoogleTest: apt-get install libgtest-dev' "$work/check.log" ||
    fail "make check did not name the packages: $(tail -5 "$work/check.log")"

step "a failed configure does not stick"
if CXX=/nonexistent/c++ make configure BUILD=build-failed >"$work/failed.log" 2>&1; then
    fail "configure with a missing compiler succeeded"
fi
make configure BUILD=build-failed >"$work/failed.log" 2>&1 || fail "configure after the cause was fixed: $(tail -5 "$work/failed.log")"

step "make check with GoogleTest's sources only, in the same build directory"
$hide libgtest-dev libgmock-dev -- make check
grep -q '^IPC_GTEST:INTERNAL=built from ' build/CMakeCache.txt || fail "GoogleTest was not built from its sources"
