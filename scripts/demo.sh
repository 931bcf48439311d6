#!/usr/bin/env bash
# A short tour of ipcq: starts a private ipcd and ipcd-demo on a socket in a
# temp dir, runs a few commands and shows their output, then stops both.
# Usage: scripts/demo.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "demo: no build dir $1" >&2; exit 2; }
ipcd="$build/ipcd/ipcd"
demo="$build/demo/ipcd-demo"
ipcq="$build/src/ipcq"
for program in "$ipcd" "$demo" "$ipcq"; do
    [ -x "$program" ] || { echo "demo: $program is missing; build first" >&2; exit 2; }
done

dir=$(mktemp -d)
export IPCD_SOCKET="$dir/ipcd.sock"
daemon_pid=""
demo_pid=""

stop_all() {
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    demo_pid=""
    daemon_pid=""
    rm -rf "$dir"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Polls (up to about 5 s) until the command succeeds.
wait_for() {
    for _ in $(seq 1 100); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

"$ipcd" --socket "$IPCD_SOCKET" 2>"$dir/ipcd.log" &
daemon_pid=$!
if ! wait_for "$ipcq" list; then
    echo "demo: ipcd did not start" >&2
    cat "$dir/ipcd.log" >&2
    exit 1
fi
"$demo" 2>"$dir/demo.log" &
demo_pid=$!
if ! wait_for sh -c '"$0" check timer | grep -q ": found"' "$ipcq"; then
    echo "demo: the demo services did not start" >&2
    cat "$dir/demo.log" >&2
    exit 1
fi

# Prints the command as typed, then runs it; a non-zero status is part of the
# tour (check of a missing name, a rejected call), so it is shown, not fatal.
show() {
    printf '\n$ ipcq'
    local arg
    for arg in "$@"; do
        if [[ -z $arg || $arg =~ [^A-Za-z0-9_./:=,+-] ]]; then
            printf " '%s'" "$arg"
        else
            printf ' %s' "$arg"
        fi
    done
    printf '\n'
    "$ipcq" "$@"
    local status=$?
    [ $status -eq 0 ] || printf '(exit status %d)\n' "$status"
}

show
show list
show check clock
show check nosuch
show call clock 1
show call echo 1 i32 7 s16 hello null
show call settings 1 s16 greeting s16 "hello, world"
show call settings 2 s16 greeting
show call launcher 1 intent action=run data=content://demo launchFlags=4 component=demo/.Main
show call timer 1
exit 0
