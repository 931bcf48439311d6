# bash completion for ipcd                                 -*- shell-script -*-
# Completes the options, and a path after --socket.
_ipcd()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        --socket)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        --allow-uid | --allow-monitor | --max-connections | --max-per-uid | --partial-timeout-ms)
            return 0 # a number
            ;;
    esac
    COMPREPLY=($(compgen -W '--socket --allow-uid --allow-monitor --max-connections
        --max-per-uid --help --version' -- "$cur"))
    return 0
}
complete -F _ipcd ipcd
