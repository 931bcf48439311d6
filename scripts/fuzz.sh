#!/usr/bin/env bash
# Runs each fuzz target in BUILD for SECONDS, starting from its corpus in the
# tree. New inputs go to a scratch folder so the tree's corpus stays small.
set -euo pipefail
build=$1
seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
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
    else
        grep -E '^Done|#[0-9]+.*DONE' "$scratch/$name.log" | tail -n 1 || true
    fi
done
exit $status
