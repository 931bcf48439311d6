#!/usr/bin/env bash
# Asks a shell's completion of ipcq (or of another program) what it offers
# for a command line, and prints the candidates one per line, as the shell
# would insert them.
#
#   complete.sh bash|fish|zsh COMPLETION_FILE WORD... CURRENT
#
# The words start with the program's name; the last one is the word being
# typed (may be empty). ipcq is taken from PATH and the daemon from IPCD_SOCKET.
#   bash: calls the completion function as readline would (with
#         bash-completion's helpers loaded first when BASH_COMPLETION names
#         its main file);
#   fish: `complete -C` on the command line;
#   zsh:  runs the autoloaded function outside the line editor, with
#         compadd, _describe and _wanted replaced by stand-ins that print
#         what they are given.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 bash|fish|zsh COMPLETION_FILE WORD... CURRENT" >&2
    exit 2
fi
shell=$1
file=$2
shift 2

case $shell in
bash)
    exec bash --norc --noprofile -c '
        file=$1
        shift
        if [ -n "${BASH_COMPLETION:-}" ]; then
            source "$BASH_COMPLETION"
        fi
        source "$file"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        # The function the file registered for the program.
        function=$(complete -p "$1" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        if [ ${#COMPREPLY[@]} -gt 0 ]; then
            printf "%s\n" "${COMPREPLY[@]}"
        fi
    ' complete "$file" "$@"
    ;;
fish)
    exec fish --no-config -c '
        source $argv[1]
        # string replace fails when there is nothing to print.
        complete -C (string join " " -- $argv[2..-1]) | string replace -r "\t.*" ""
        true
    ' "$file" "$@"
    ;;
zsh)
    exec zsh -f -c '
        file=$1
        shift
        fpath=(${file:h} $fpath)
        autoload -Uz ${file:t}
        # Stand-ins for the completion system: print the candidates that
        # start with the word being typed.
        _emit() {
            local word
            for word in "$@"; do
                [[ ${word[1,$#PREFIX]} == "$PREFIX" ]] && print -r -- "$word"
            done
            return 0
        }
        compadd() {
            local -a words
            local arrays=0
            while (( $# )); do
                case $1 in
                    (-a) arrays=1 ;;
                    (-[dSJVXxPpWr]) shift ;;
                    (--) shift; break ;;
                    (-*) ;;
                    (*) break ;;
                esac
                shift
            done
            if (( arrays )); then
                local name
                for name in "$@"; do words+=("${(@P)name}"); done
            else
                words=("$@")
            fi
            _emit "${(@)words}"
        }
        _describe() {
            local entry
            for entry in "${(@P)${@[-1]}}"; do _emit "${entry%%:*}"; done
        }
        _wanted() { shift 3; "$@"; }
        words=("$@")
        CURRENT=$#
        PREFIX=${words[-1]}
        ${file:t}
        return 0
    ' complete "$file" "$@"
    ;;
*)
    echo "complete.sh: unknown shell $shell" >&2
    exit 2
    ;;
esac
