#!/usr/bin/env bash
# A short tour of ipcq: ipcd-run starts a private ipcd and ipcd-demo on a
# socket in a temp dir, this script runs a few commands against them and
# shows their output, and ipcd-run stops both afterwards.
# Usage: scripts/demo.sh BUILD_DIR
set -uo pipefail

tour() {
    # Prints the command as typed, then runs it; a non-zero status is part of the
    # tour (check of a missing name, a rejected call), so it is shown, not fatal.
    # quoted WORD...: the words as a shell would need them typed.
    quoted() {
        local arg
        for arg in "$@"; do
            if [[ -z $arg || $arg =~ [^A-Za-z0-9_./:=,+-] ]]; then
                printf " '%s'" "$arg"
            else
                printf ' %s' "$arg"
            fi
        done
    }
    show() {
        printf '\n$ ipcq%s\n' "$(quoted "$@")"
        ipcq "$@"
        local status=$?
        [ $status -eq 0 ] || printf '(exit status %d)\n' "$status"
    }
    # decode TYPE... -- IPCQ_ARG...: an ipcq call whose reply ipcparcel reads.
    decode() {
        local types=()
        while [ "$1" != -- ]; do types+=("$1"); shift; done
        shift
        printf '\n$ ipcq%s | ipcparcel%s\n' "$(quoted "$@")" "$(quoted "${types[@]}")"
        ipcq "$@" | ipcparcel "${types[@]}"
    }

    show
    show list
    show check clock
    show check nosuch
    show call clock 1
    decode s16 -- call clock 1
    show call echo 1 i32 7 s16 hello null
    show call settings 1 s16 greeting s16 "hello, world"
    show call settings 2 s16 greeting
    decode s16 -- call settings 2 s16 greeting
    show call launcher 1 intent action=run data=content://demo launchFlags=4 component=demo/.Main
    show call timer 1
    return 0
}

if [ "${1:-}" = --tour ]; then
    tour
    exit
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "demo: no build dir $1" >&2; exit 2; }
for program in ipcd/ipcd demo/ipcd-demo src/ipcq tools/ipcd-run tools/ipcparcel/ipcparcel; do
    [ -x "$build/$program" ] || { echo "demo: $build/$program is missing; build first" >&2; exit 2; }
done
# ipcd-run finds the ipcd and ipcd-demo of its own build; the tour runs this
# build's ipcq and ipcparcel.
export PATH="$build/src:$build/tools/ipcparcel:$PATH"
exec "$build/tools/ipcd-run" --demo -- "$0" --tour
