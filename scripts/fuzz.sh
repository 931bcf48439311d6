#!/usr/bin/env bash
# Runs each fuzz target in BUILD for SECONDS, starting from its corpus in the
# tree, and prints the coverage it ended with (libFuzzer's cov: and ft:).
# Fails when a target crashes, or ends below its floor in
# fuzz/coverage-floors.txt: a floor that is no longer reached means the
# target stopped seeing code it used to see. New inputs go to a scratch
# folder so the tree's corpus stays small.
set -euo pipefail
build=$1
seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
floors="$top/fuzz/coverage-floors.txt"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "$build"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target" _fuzz)
    mkdir -p "$scratch/$name"
    echo "== fuzzing $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        "$scratch/$name" "$top/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
        tail -n 50 "$scratch/$name.log"
        status=1
        continue
    fi
    # The last status line: "#RUNS DONE cov: C ft: F corp: N/SIZE ...".
    read -r runs cov ft corp < <(awk '/^#[0-9]+/ && / cov: / {
            for (i = 1; i <= NF; ++i) {
                if ($i == "cov:") c = $(i + 1)
                if ($i == "ft:") f = $(i + 1)
                if ($i == "corp:") n = $(i + 1)
            }
            r = substr($1, 2)
        } END { print r, c, f, n }' "$scratch/$name.log")
    read -r floorCov floorFt < <(awk -v n="$name" '$1 == n { print $2, $3 }' "$floors") || true
    echo "$name: cov $cov ft $ft after $runs runs, corpus $corp (floor: cov ${floorCov:-none} ft ${floorFt:-none})"
    if [ -z "${floorCov:-}" ] || [ -z "${floorFt:-}" ]; then
        echo "$name: no floor in fuzz/coverage-floors.txt"
        status=1
    elif [ -z "$cov" ] || [ "$cov" -lt "$floorCov" ] || [ "$ft" -lt "$floorFt" ]; then
        echo "$name: coverage below its floor"
        status=1
    fi
    unset floorCov floorFt
done
exit $status
