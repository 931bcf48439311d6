#!/usr/bin/env bash
# The benchmark suite behind `make bench`: our figures next to their
# baselines (/bin/true, a raw AF_UNIX ping-pong, a private dbus-daemon with
# dbus-send and busctl), measured in the same run, printed as one table and
# written to docs/performance.md.
#
#   scripts/bench.sh [BUILD_DIR]     (default build-bench, relative to the repo)
#
# BENCH_QUICK=1: a smoke run for CI (few iterations, one pass, no verdicts,
# docs left alone). Exit status: 0 whether targets are met or missed (missed
# ones are marked in the table); 1 when a program fails or gives a wrong answer.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${1:-build-bench}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
QUICK=${BENCH_QUICK:-0}
[ "$QUICK" = 0 ] || QUICK=1
DOC="$ROOT/docs/performance.md"

if [ "$QUICK" = 1 ]; then
    CALL_RUNS=5 LIST_RUNS=3 SCALE_RUNS=1 WARMUP=1 REPEATS=1
    RTT_ITERS=2000 STREAM_ITERS=20 LOOKUP_MS=200 PASSES="pinned"
else
    CALL_RUNS=100 LIST_RUNS=20 SCALE_RUNS=5 WARMUP=3 REPEATS=5
    RTT_ITERS=20000 STREAM_ITERS=200 LOOKUP_MS=2000 PASSES="pinned unpinned"
fi
NAMES=1000          # services in the registry for `ipcq list` and the RSS figures
LIST_PROCS=10       # processes that register them for `ipcq list`
SEQ_TRIPS=2000      # raw round trips that `ipcq list` is compared with
PARCEL=64           # bytes of the parcel in the open-connection round trip
BIG=1048576         # bytes of the parcel echoed for throughput
LOOKUP_CLIENTS=8
SPREAD_PROCS="10 50"  # processes that names are spread over, against the same in blocks
SCALES="10000 30000"  # registry sizes for the time per name, beside NAMES
READY_TIMEOUT=30    # seconds a helper may take to come up

log() { printf 'bench: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# --- Baselines' packages ----------------------------------------------------

install_packages() {
    local missing=()
    command -v dbus-daemon >/dev/null || missing+=(dbus-daemon)
    command -v dbus-send >/dev/null || missing+=(dbus-bin)
    command -v busctl >/dev/null || missing+=(systemd)
    command -v taskset >/dev/null || missing+=(util-linux)
    [ -f /usr/include/systemd/sd-bus.h ] || missing+=(libsystemd-dev)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
        log "missing ${missing[*]}: install them for the D-Bus baselines; going on without"
        return 0
    fi
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        >"${TMPDIR:-/tmp}/bench-apt.log" 2>&1 ||
        log "apt-get failed (see ${TMPDIR:-/tmp}/bench-apt.log); D-Bus figures will be n/a"
}

install_packages
# Configure again: the D-Bus programs are only built once sd-bus is present.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIPC_BENCH=ON >/dev/null
TARGETS=(ipcq ipcd ipcd-demo ipcctl proctime raw_pingpong ipc_bench)
[ -f /usr/include/systemd/sd-bus.h ] && TARGETS+=(dbus_bench)
cmake --build "$BUILD" -j2 --target "${TARGETS[@]}" >/dev/null || die "build failed"

IPCQ="$BUILD/src/ipcq"
IPCD="$BUILD/ipcd/ipcd"
IPCCTL="$BUILD/ipcctl/ipcctl"
DEMO="$BUILD/demo/ipcd-demo"
PROCTIME="$BUILD/bench/proctime"
RAW="$BUILD/bench/raw_pingpong"
OURS="$BUILD/bench/ipc_bench"
DBUS_BENCH="$BUILD/bench/dbus_bench"
HAVE_DBUS=1
for tool in dbus-daemon dbus-send busctl; do command -v $tool >/dev/null || HAVE_DBUS=0; done
[ -x "$DBUS_BENCH" ] || HAVE_DBUS=0
[ "$HAVE_DBUS" = 1 ] && DBUS_SEND=$(command -v dbus-send) && BUSCTL=$(command -v busctl)

# --- Helpers that run in the background ---------------------------------------

TMP=$(mktemp -d "${TMPDIR:-/tmp}/ipcq-bench.XXXXXX")
PIDS=()
# SIGTERM to every helper this script started, SIGKILL to any still there
# after a second.
stop_all() {
    local pid tries=50 alive
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    while [ $tries -gt 0 ]; do
        alive=0
        for pid in "${PIDS[@]}"; do
            # An exited child stays a zombie (state Z) until it is waited for.
            case $(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) in "" | Z) ;; *) alive=1 ;; esac
        done
        [ $alive = 1 ] || break
        tries=$((tries - 1))
        sleep 0.02
    done
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    PIDS=()
}
cleanup() {
    stop_all
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME CMD...: runs CMD in the background with its output in $TMP/NAME.*
# and sets the variable NAME_pid.
start() {
    local name=$1
    shift
    "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" &
    PIDS+=($!)
    printf -v "${name}_pid" '%s' $!
}

# wait_for NAME TEST...: polls TEST until it succeeds; fails naming NAME.
wait_for() {
    local name=$1 tries=$((READY_TIMEOUT * 50))
    shift
    until "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        if [ $tries -le 0 ]; then
            log "$name did not come up; its stderr:"
            sed 's/^/  /' "$TMP/$name.err" >&2 || true
            exit 1
        fi
        sleep 0.02
    done
}
ready_line() { grep -qx READY "$TMP/$1.out"; }
# monitor_attached NAME SOCKET SERVICE: a call to SERVICE shows in the output
# of the monitor NAME.
monitor_attached() {
    IPCD_SOCKET=$2 "$IPCQ" call "$3" 1 >/dev/null
    grep -q " -> $3 " "$TMP/$1.out"
}
has_output() { [ -s "$TMP/$1.out" ]; }
daemon_up() { IPCD_SOCKET=$1 "$IPCQ" list; }
name_found() { IPCD_SOCKET=$1 "$IPCQ" check "$2" | grep -q ': found'; }

# start_registry NAME PROCS COUNT LAYOUT: an ipcd at $TMP/NAME.sock with COUNT
# names bench.s00000... served by PROCS processes, each holding a block of
# consecutive names (blocks) or every PROCS-th name (spread, as on a real
# system, where a process hosts names from all over the alphabet).
start_registry() {
    local name=$1 procs=$2 count=$3 layout=$4 sock="$TMP/$1.sock" p first stride
    start_ipcd "$name" "$sock"
    for ((p = 0; p < procs; p++)); do
        if [ "$layout" = blocks ]; then
            first=$((p * count / procs)) stride=1
        else
            first=$p stride=$procs
        fi
        start "${name}_$p" env IPCD_SOCKET="$sock" \
            "$OURS" serve bench.s $((count / procs)) bench.IBench "$first" "$stride"
    done
    for ((p = 0; p < procs; p++)); do wait_for "${name}_$p" ready_line "${name}_$p"; done
    IPCD_SOCKET=$sock check_output "ipcq list ($name)" "^Found $count services:" "$IPCQ" list
}

peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

start_ipcd() { # NAME SOCKET
    start "$1" "$IPCD" --socket "$2"
    wait_for "$1" daemon_up "$2"
}

start_dbus() { # NAME: a private bus at $TMP/NAME.sock; sets NAME_address
    local conf="$TMP/$1.conf"
    cat >"$conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$TMP/$1.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
</busconfig>
EOF
    start "$1" dbus-daemon --config-file="$conf" --nofork --nopidfile --print-address
    wait_for "$1" has_output "$1"
    printf -v "${1}_address" '%s' "unix:path=$TMP/$1.sock"
}

# --- Figures ------------------------------------------------------------------

declare -A R # R[pass.key] = value; missing means n/a
FAILED=0

# median of the numbers on stdin
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# proctime_group PASS RUNS KEY CMD... [::: KEY CMD...]: whole-process medians
# (ms) and peak RSS (KiB) of each command into R[PASS.KEY] and R[PASS.KEY.rss].
proctime_group() {
    local pass=$1 runs=$2
    shift 2
    local keys=() args=() expect_key=1 word
    for word in "$@"; do
        if [ $expect_key = 1 ]; then
            keys+=("$word")
            expect_key=0
        elif [ "$word" = ":::" ]; then
            args+=(":::")
            expect_key=1
        else
            args+=("$word")
        fi
    done
    local out index median_us rss failures
    out=$("$PROCTIME" "$runs" "$WARMUP" "${args[@]}") || die "proctime failed"
    while read -r index median_us _ _ rss failures; do
        if [ "$failures" != 0 ]; then
            log "${keys[$index]}: $failures of $((runs + WARMUP)) runs failed"
            FAILED=1
            continue
        fi
        R[$pass.${keys[$index]}]=$(awk -v us="$median_us" 'BEGIN { printf "%.3f", us / 1000 }')
        R[$pass.${keys[$index]}.rss]=$rss
    done <<<"$out"
}

# repeat_inproc PASS KEY FIELD CMD...: median over REPEATS runs of the number
# that CMD prints after FIELD. Callers interleave ours and the baseline.
declare -A SAMPLES
sample() {
    local pass=$1 key=$2 field=$3 value
    shift 3
    if ! value=$("$@" 2>>"$TMP/errors" | awk -v f="$field" '$1 == f { print $2 }') || [ -z "$value" ]; then
        log "$key failed: $*"
        tail -n 3 "$TMP/errors" >&2 || true
        FAILED=1
        return 0
    fi
    SAMPLES[$pass.$key]+="$value "
}
settle() { # PASS KEY...: the median of the samples becomes the figure
    local pass=$1 key
    shift
    for key in "$@"; do
        [ -n "${SAMPLES[$pass.$key]:-}" ] || continue
        R[$pass.$key]=$(tr ' ' '\n' <<<"${SAMPLES[$pass.$key]}" | grep . | median)
    done
}

per_name() { # PASS KEY COUNT: R[PASS.KEY.per] = (R[PASS.KEY] - R[PASS.empty]) / COUNT, in ns
    local t=${R[$1.$2]:-} empty=${R[$1.empty]:-}
    [ -n "$t" ] && [ -n "$empty" ] || return 0
    R[$1.$2.per]=$(awk -v t="$t" -v e="$empty" -v n="$3" 'BEGIN { printf "%.1f", (t - e) * 1e6 / n }')
}

check_output() { # WHAT EXPECTED CMD...: the first line of CMD's output must match
    local what=$1 expected=$2 first
    shift 2
    first=$("$@" 2>&1 | head -n 1) || true
    if ! grep -qE "$expected" <<<"$first"; then
        log "$what printed '$first', expected /$expected/"
        exit 1
    fi
}

run_pass() {
    local pass=$1 r
    log "pass: $pass"

    # ipcd with the demo services: call, round trip, throughput, look-ups.
    local sock="$TMP/$pass-demo.sock"
    start_ipcd "${pass}_ipcd" "$sock"
    start "${pass}_demo" env IPCD_SOCKET="$sock" "$DEMO"
    wait_for "${pass}_demo" name_found "$sock" echo
    export IPCD_SOCKET=$sock
    check_output "ipcq call" '^Result: Parcel\(' "$IPCQ" call echo 1 i32 7 s16 hello

    # The raw floor's servers (a second one for round trips that alternate
    # between two processes, as `ipcq list` does), and the D-Bus echo service.
    start "${pass}_raw" "$RAW" serve "$TMP/$pass-raw.sock"
    start "${pass}_raw2" "$RAW" serve "$TMP/$pass-raw2.sock"
    wait_for "${pass}_raw" ready_line "${pass}_raw"
    wait_for "${pass}_raw2" ready_line "${pass}_raw2"
    local bus=""
    if [ "$HAVE_DBUS" = 1 ]; then
        start_dbus "${pass}_bus"
        local address_var="${pass}_bus_address"
        bus=${!address_var}
        start "${pass}_dbus_echo" "$DBUS_BENCH" echo "$bus" org.ipcq.Bench.Echo
        wait_for "${pass}_dbus_echo" ready_line "${pass}_dbus_echo"
        check_output "dbus-send" '^method return' \
            "$DBUS_SEND" --bus="$bus" --print-reply --dest=org.ipcq.Bench.Echo \
            /org/ipcq/Bench org.ipcq.Bench.Echo int32:7 string:hello
    fi

    # 1 and 6: one call as a whole process, and its peak RSS.
    local group=(call "$IPCQ" call echo 1 i32 7 s16 hello ::: true /bin/true)
    if [ -n "$bus" ]; then
        group+=(::: dbus_send "$DBUS_SEND" --bus="$bus" --print-reply --dest=org.ipcq.Bench.Echo
            /org/ipcq/Bench org.ipcq.Bench.Echo int32:7 string:hello
            ::: busctl_call "$BUSCTL" --address="$bus" call org.ipcq.Bench.Echo
            /org/ipcq/Bench org.ipcq.Bench Echo is 7 hello)
    fi
    log "call: $CALL_RUNS runs each"
    proctime_group "$pass" "$CALL_RUNS" "${group[@]}"

    # 2 and 4: on an open connection, ours and the floor taking turns.
    log "round trip and throughput: $REPEATS runs each"
    for ((r = 0; r < REPEATS; r++)); do
        sample "$pass" rtt rtt_ns "$OURS" rtt "$PARCEL" "$RTT_ITERS" echo
        # The same bytes: TRANSACT header + handle + flags + parcel, reply header + parcel.
        sample "$pass" raw_rtt rtt_ns "$RAW" rtt $((16 + 8 + PARCEL)) $((16 + PARCEL)) "$RTT_ITERS"
        [ -z "$bus" ] || sample "$pass" dbus_rtt rtt_ns \
            "$DBUS_BENCH" rtt "$bus" org.ipcq.Bench.Echo "$PARCEL" $((RTT_ITERS / 4))
        sample "$pass" stream stream_mibs "$OURS" stream "$BIG" "$STREAM_ITERS" echo
        sample "$pass" raw_stream stream_mibs "$RAW" stream "$BIG" "$STREAM_ITERS"
    done
    settle "$pass" rtt raw_rtt dbus_rtt stream raw_stream

    # 10: figure 2's round trip to a service watched by `ipcctl monitor`
    # (through ipcd, a line per transaction to a file), next to the same
    # service without one.
    start "${pass}_plain" env IPCD_SOCKET="$sock" "$OURS" serve bench.plain 1 bench.IBench
    start "${pass}_tapped" env IPCD_SOCKET="$sock" "$OURS" serve bench.tapped 1 bench.IBench
    wait_for "${pass}_plain" ready_line "${pass}_plain"
    wait_for "${pass}_tapped" ready_line "${pass}_tapped"
    start "${pass}_monitor" env IPCD_SOCKET="$sock" "$IPCCTL" monitor bench.tapped000
    wait_for "${pass}_monitor" monitor_attached "${pass}_monitor" "$sock" bench.tapped000
    log "round trip with a monitor: $REPEATS runs each"
    for ((r = 0; r < REPEATS; r++)); do
        sample "$pass" rtt_plain rtt_ns "$OURS" rtt "$PARCEL" "$RTT_ITERS" bench.plain000
        sample "$pass" rtt_tapped rtt_ns "$OURS" rtt "$PARCEL" "$RTT_ITERS" bench.tapped000
    done
    settle "$pass" rtt_plain rtt_tapped
    # A figure with no records behind it, or with most of them dropped, is
    # no figure: the monitor's lines are counted once it has stopped.
    local monitor_pid="${pass}_monitor_pid" records dropped
    kill -INT "${!monitor_pid}"
    wait "${!monitor_pid}" || die "ipcctl monitor failed: $(cat "$TMP/${pass}_monitor.err")"
    records=$(grep -c ' -> bench.tapped000 ' "$TMP/${pass}_monitor.out" || true)
    dropped=$(awk '/ dropped \(service pid / { n += $1 } END { print n + 0 }' \
        "$TMP/${pass}_monitor.out")
    [ "$records" -gt 0 ] || die "the monitor printed no transactions"
    log "monitor: $records transactions printed, $dropped dropped"
    [ "$dropped" -le "$records" ] || die "the monitor lost most records ($dropped dropped)"

    # 5 (second half): look-ups per second with concurrent clients.
    log "look-ups: $LOOKUP_CLIENTS clients, ${LOOKUP_MS} ms, $REPEATS runs each"
    for ((r = 0; r < REPEATS; r++)); do
        sample "$pass" lookups lookups_per_s "$OURS" lookups "$LOOKUP_CLIENTS" "$LOOKUP_MS" echo
        [ -z "$bus" ] || sample "$pass" dbus_lookups lookups_per_s \
            "$DBUS_BENCH" lookups "$bus" "$LOOKUP_CLIENTS" "$LOOKUP_MS" org.ipcq.Bench.Echo
    done
    settle "$pass" lookups dbus_lookups

    # 3: `ipcq list` of NAMES services in LIST_PROCS processes, against the
    # same number of raw round trips and `busctl list` of as many names.
    local list_sock="$TMP/$pass-list.sock" per=$((NAMES / LIST_PROCS)) p
    start_ipcd "${pass}_list_ipcd" "$list_sock"
    export IPCD_SOCKET=$list_sock
    for ((p = 0; p < LIST_PROCS; p++)); do
        start "${pass}_svc$p" env IPCD_SOCKET="$list_sock" "$OURS" serve "bench.p$p.s" "$per" bench.IBench
    done
    for ((p = 0; p < LIST_PROCS; p++)); do
        wait_for "${pass}_svc$p" ready_line "${pass}_svc$p"
    done
    check_output "ipcq list" "^Found $NAMES services:" "$IPCQ" list
    group=(list "$IPCQ" list ::: raw_seq "$RAW" seq "$TMP/$pass-raw.sock" "$SEQ_TRIPS" 32 32
        ::: raw_seq2 "$RAW" seq "$TMP/$pass-raw.sock,$TMP/$pass-raw2.sock" "$SEQ_TRIPS" 32 32)
    if [ -n "$bus" ]; then
        start "${pass}_bus_names" "$DBUS_BENCH" hold "$bus" "$LIST_PROCS" "$per" org.ipcq.Bench.N
        wait_for "${pass}_bus_names" ready_line "${pass}_bus_names"
        group+=(::: busctl_list "$BUSCTL" --address="$bus" --no-pager list)
    fi
    log "list: $LIST_RUNS runs each"
    proctime_group "$pass" "$LIST_RUNS" "${group[@]}"
    unset IPCD_SOCKET
    stop_all

    # 7: the same number of names spread over processes, against the same
    # names in blocks, and against `busctl list` of as many names owned by
    # as many connections.
    for p in $SPREAD_PROCS; do
        log "list, $NAMES names over $p processes"
        start_registry "${pass}_spread$p" "$p" "$NAMES" spread
        start_registry "${pass}_blocks$p" "$p" "$NAMES" blocks
        group=(spread$p IPCD_SOCKET="$TMP/${pass}_spread$p.sock" "$IPCQ" list
            ::: blocks$p IPCD_SOCKET="$TMP/${pass}_blocks$p.sock" "$IPCQ" list)
        if [ "$HAVE_DBUS" = 1 ]; then
            start_dbus "${pass}_bus$p"
            address_var="${pass}_bus${p}_address"
            start "${pass}_bus${p}_names" "$DBUS_BENCH" hold "${!address_var}" "$p" $((NAMES / p)) \
                org.ipcq.Bench.N
            wait_for "${pass}_bus${p}_names" ready_line "${pass}_bus${p}_names"
            group+=(::: busctl_list$p "$BUSCTL" --address="${!address_var}" --no-pager list)
        fi
        # The kernel's own cost of spreading: as many raw round trips taking
        # turns among p raw servers, against all of them to one server.
        local paths=() i
        for ((i = 0; i < p; i++)); do
            start "${pass}_raw${p}_$i" "$RAW" serve "$TMP/${pass}_raw${p}_$i.sock"
            paths+=("$TMP/${pass}_raw${p}_$i.sock")
        done
        for ((i = 0; i < p; i++)); do wait_for "${pass}_raw${p}_$i" ready_line "${pass}_raw${p}_$i"; done
        local joined
        joined=$(IFS=,; echo "${paths[*]}")
        group+=(::: raw_spread$p "$RAW" seq "$joined" "$NAMES" 32 32
            ::: raw_one$p "$RAW" seq "${paths[0]}" "$NAMES" 32 32)
        proctime_group "$pass" "$LIST_RUNS" "${group[@]}"
        stop_all
    done

    # 8: one process of two stopped, holding 100 of 200 names.
    log "list with a stopped process: $SCALE_RUNS runs"
    start_registry "${pass}_stuck" 2 200 spread
    local stuck_pid="${pass}_stuck_1_pid"
    kill -STOP "${!stuck_pid}"
    proctime_group "$pass" "$SCALE_RUNS" stuck IPCD_SOCKET="$TMP/${pass}_stuck.sock" "$IPCQ" list
    kill -CONT "${!stuck_pid}"
    stop_all

    # 9: time per name as the registry grows (spread over 10 processes): the
    # listing's time less that of an empty registry, over the names.
    log "list of $SCALES names: $SCALE_RUNS runs each"
    start_ipcd "${pass}_empty" "$TMP/${pass}_empty.sock"
    group=(empty IPCD_SOCKET="$TMP/${pass}_empty.sock" "$IPCQ" list)
    for p in $SCALES; do
        start_registry "${pass}_scale$p" 10 "$p" spread
        group+=(::: scale$p IPCD_SOCKET="$TMP/${pass}_scale$p.sock" "$IPCQ" list)
    done
    proctime_group "$pass" "$SCALE_RUNS" "${group[@]}"
    stop_all
    per_name "$pass" spread10 "$NAMES"
    for p in $SCALES; do per_name "$pass" "scale$p" "$p"; done

    # 5: daemon peak RSS with NAMES connections that each hold one name,
    # each daemon fresh.
    log "daemon memory: $NAMES connections"
    start_ipcd "${pass}_rss_ipcd" "$TMP/$pass-rss.sock"
    start "${pass}_rss_hold" env IPCD_SOCKET="$TMP/$pass-rss.sock" "$OURS" hold "$NAMES" bench.hold.
    wait_for "${pass}_rss_hold" ready_line "${pass}_rss_hold"
    local rss_pid="${pass}_rss_ipcd_pid"
    R[$pass.ipcd_rss]=$(peak_rss_kib "${!rss_pid}")
    if [ "$HAVE_DBUS" = 1 ]; then
        start_dbus "${pass}_rss_bus"
        local rss_address="${pass}_rss_bus_address"
        start "${pass}_rss_bus_hold" "$DBUS_BENCH" hold "${!rss_address}" "$NAMES" 1 org.ipcq.Bench.H
        wait_for "${pass}_rss_bus_hold" ready_line "${pass}_rss_bus_hold"
        rss_pid="${pass}_rss_bus_pid"
        R[$pass.dbus_rss]=$(peak_rss_kib "${!rss_pid}")
    fi
    stop_all
}

ORIGINAL_AFFINITY=$(taskset -p $$ 2>/dev/null | awk '{ print $NF }') || true
for pass in $PASSES; do
    if [ "$pass" = pinned ]; then
        # Everything started from here on (daemons, services, clients and
        # baselines alike) inherits CPU 0.
        taskset -p -c 0 $$ >/dev/null || die "taskset failed"
    elif [ -n "$ORIGINAL_AFFINITY" ]; then
        taskset -p "$ORIGINAL_AFFINITY" $$ >/dev/null
    fi
    run_pass "$pass"
done
[ -z "$ORIGINAL_AFFINITY" ] || taskset -p "$ORIGINAL_AFFINITY" $$ >/dev/null

# --- The table ------------------------------------------------------------------

fmt() { # VALUE UNIT: "n/a" for a missing value
    [ -n "$1" ] || { printf 'n/a'; return; }
    case $2 in
        ms) awk -v v="$1" 'BEGIN { printf "%.2f ms", v }' ;;
        us) awk -v v="$1" 'BEGIN { printf "%.1f µs", v / 1000 }' ;;
        mibs) awk -v v="$1" 'BEGIN { printf "%.0f MiB/s", v }' ;;
        kib) awk -v v="$1" 'BEGIN { printf "%.2f MiB", v / 1024 }' ;;
        rate) awk -v v="$1" 'BEGIN { printf "%.0f /s", v }' ;;
    esac
}
ratio() { # A B
    if [ -z "$1" ] || [ -z "$2" ]; then printf 'n/a'; return; fi
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) printf "n/a"; else printf "%.2f×", a / b }'
}
verdict() { # VALUE OP LIMIT: met or MISSED
    [ "$QUICK" = 0 ] || { printf '(quick)'; return; }
    [ -n "$1" ] || { printf 'n/a'; return; }
    awk -v v="$1" -v op="$2" -v l="$3" \
        'BEGIN { ok = (op == "<=") ? v <= l : v >= l; printf ok ? "met" : "**MISSED**" }'
}

ROWS=()
MISSED=0
FIRST_PASS=${PASSES%% *}
# row FIGURE OURS_KEY BASE_KEY UNIT KIND LIMIT TARGET_TEXT
# KIND: "max" (ratio ours/baseline at most LIMIT), "min" (at least LIMIT),
# "abs" (our own value at most LIMIT, in the unit's raw number), "info".
row() {
    local figure=$1 ours=$2 base=$3 unit=$4 kind=$5 limit=$6 target=$7 line pass
    line="| $figure"
    for pass in $PASSES; do
        local o=${R[$pass.$ours]:-} b=${R[$pass.$base]:-}
        line+=" | $(fmt "$o" "$unit") | $(fmt "$b" "$unit") | $(ratio "$o" "$b")"
    done
    local o=${R[$FIRST_PASS.$ours]:-} b=${R[$FIRST_PASS.$base]:-} value="" result="—"
    case $kind in
        abs) value=$o ;;
        max | min) [ -z "$o" ] || [ -z "$b" ] || value=$(awk -v a="$o" -v b="$b" 'BEGIN { print a / b }') ;;
    esac
    if [ "$kind" != info ]; then
        result=$(verdict "$value" "$([ "$kind" = min ] && echo ">=" || echo "<=")" "$limit")
        [ "$result" != "**MISSED**" ] || MISSED=$((MISSED + 1))
    fi
    ROWS+=("$line | $target | $result |")
}

row "1. \`ipcq call echo 1 i32 7 s16 hello\` vs \`/bin/true\`" call true ms max 1.3 "≤ 1.3×"
row "1. the same call vs \`dbus-send --print-reply\`" call dbus_send ms max 0.5 "≤ 0.5×"
row "1. the same call vs \`busctl call\`" call busctl_call ms info - "—"
row "2. 64-byte parcel round trip on an open connection vs raw socket" rtt raw_rtt us max 1.3 "≤ 1.3×"
row "2. the same vs an sd-bus call through dbus-daemon" rtt dbus_rtt us info - "—"
row "3. \`ipcq list\`, $NAMES services in $LIST_PROCS processes, vs $SEQ_TRIPS raw round trips" \
    list raw_seq ms max 2 "≤ 2×"
row "3. the same vs $SEQ_TRIPS raw round trips taking turns between two servers" \
    list raw_seq2 ms info - "—"
row "3. the same vs \`busctl list\` with $NAMES names" list busctl_list ms max 0.25 "≤ 0.25×"
row "4. 1 MiB parcel echoed on an open connection vs raw socket" stream raw_stream mibs min 0.7 "≥ 0.7×"
row "5. daemon peak RSS with $NAMES connections, one name each, vs dbus-daemon" \
    ipcd_rss dbus_rss kib max 0.5 "≤ 0.5×"
row "5. look-ups per second, $LOOKUP_CLIENTS clients, vs GetNameOwner calls" \
    lookups dbus_lookups rate info - "—"
row "6. peak RSS of one \`ipcq call\` (beside: \`dbus-send\`)" call.rss dbus_send.rss kib abs 1536 \
    "≤ 1.5 MiB"

for p in $SPREAD_PROCS; do
    row "7. \`ipcq list\`, $NAMES names spread over $p processes vs the same in blocks" \
        spread$p blocks$p ms max 1.3 "≤ 1.3×"
    row "7. the same vs \`busctl list\`, $NAMES names owned by $p connections" \
        spread$p busctl_list$p ms info - "—"
    row "7. beside: $NAMES raw round trips taking turns among $p servers vs all to one" \
        raw_spread$p raw_one$p ms info - "—"
done
row "8. \`ipcq list\`, 200 names, 100 of them in a stopped process (beside: an empty registry)" \
    stuck empty ms abs 2000 "≤ 2 s"
for p in $SCALES; do
    kind=info target="—"
    [ "$p" != 30000 ] || kind=max target="≤ 1.3×"
    row "9. time per name of \`ipcq list\` at $p names vs at $NAMES (spread over 10 processes)" \
        scale$p.per spread10.per us "$kind" 1.3 "$target"
done
row "10. 64-byte round trip to a service with a monitor attached vs the same service without" \
    rtt_tapped rtt_plain us max 1.5 "≤ 1.5×"

table() {
    local pass header="| figure" rule="|---"
    for pass in $PASSES; do
        header+=" | ours ($pass) | baseline ($pass) | ratio ($pass)"
        rule+="|---|---|---"
    done
    echo "$header | target | result |"
    echo "$rule|---|---|"
    printf '%s\n' "${ROWS[@]}"
}

machine() {
    local cpu
    cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    echo "Machine: $(nproc) CPUs ($cpu), Linux $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo "Medians. Pinned: every process of the run on CPU 0 (\`taskset -c 0\`); these are the"
    echo "stable figures and the verdict uses them. Whole-process figures: $CALL_RUNS runs (call)"
    echo "and $LIST_RUNS runs (list) of each command, alternating; in-process figures: $REPEATS runs each."
}

echo
table
echo
machine
if [ "$QUICK" = 1 ]; then
    log "quick run: no verdicts, docs/performance.md left as it was"
elif [ -f "$DOC" ] && grep -q '<!-- bench:begin -->' "$DOC"; then
    {
        sed '/<!-- bench:begin -->/q' "$DOC"
        echo
        machine
        echo
        table
        echo
        sed -n '/<!-- bench:end -->/,$p' "$DOC"
    } >"$TMP/performance.md"
    cp "$TMP/performance.md" "$DOC"
    log "table written to docs/performance.md ($MISSED target(s) missed)"
else
    log "docs/performance.md has no bench markers; table not written"
fi
[ "$FAILED" = 0 ] || die "some benchmark programs failed (see above)"
exit 0
