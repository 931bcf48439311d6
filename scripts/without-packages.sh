#!/usr/bin/env bash
# Runs a command where the files of the named Debian packages cannot be seen,
# as on a machine that never had them: in a private mount namespace, each
# folder that holds only those packages' files is covered by an empty tmpfs
# and each other file of theirs by /dev/null. Needs root (or CAP_SYS_ADMIN).
# Usage: scripts/without-packages.sh PACKAGE... -- COMMAND [ARG...]
set -euo pipefail
if [ -z "${IPC_WITHOUT_PACKAGES_INSIDE:-}" ]; then
    exec env IPC_WITHOUT_PACKAGES_INSIDE=1 unshare --mount --propagation private -- "$0" "$@"
fi
unset IPC_WITHOUT_PACKAGES_INSIDE
packages=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    packages+=("$1")
    shift
done
[ $# -gt 1 ] && [ ${#packages[@]} -gt 0 ] || { echo "usage: $0 PACKAGE... -- COMMAND [ARG...]" >&2; exit 2; }
shift
# Packages that are not installed have nothing to hide.
installed=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 && installed+=("$pkg")
done
[ ${#installed[@]} -gt 0 ] || exec "$@"
declare -A owned=()
while IFS= read -r path; do
    [ -n "$path" ] && owned[$path]=1
done < <(dpkg -L "${installed[@]}")
hidden=()
# hidden_below PATH: true when a folder already covered holds PATH.
hidden_below() {
    local dir
    for dir in "${hidden[@]}"; do
        [[ $1 == "$dir"/* ]] && return 0
    done
    return 1
}
# Shortest paths first, so a covered folder's contents are skipped.
while IFS= read -r path; do
    [ -e "$path" ] && [ ! -L "$path" ] || continue
    hidden_below "$path" && continue
    if [ -d "$path" ]; then
        # Only a folder whose every entry is the packages' own is covered.
        mine=1
        while IFS= read -r entry; do
            [ -n "${owned[$entry]:-}" ] || { mine=0; break; }
        done < <(find "$path" -mindepth 1)
        [ $mine -eq 1 ] || continue
        mount -t tmpfs -o mode=0755 none "$path"
        hidden+=("$path")
    else
        mount --bind /dev/null "$path"
    fi
done < <(printf '%s\n' "${!owned[@]}" | awk '{ print length, $0 }' | sort -n | cut -d' ' -f2-)
exec "$@"
