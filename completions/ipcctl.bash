# bash completion for ipcctl                               -*- shell-script -*-
#
# Completes the commands, their options and the service names registered
# with the running daemon. Installed as share/bash-completion/completions/ipcctl;
# works without bash-completion too, for names without ':' or '='.

# Seconds one listing may take, so that Tab never hangs on a daemon that
# does not answer.
_IPCCTL_LIST_TIMEOUT=1

# Adds the registered names that start with the word being typed, quoted for
# the shell and never expanded. `ipcq list` prints "N<TAB>NAME: [DESCRIPTOR]"
# (the descriptor starts at the last ": ["): one name a line, whatever it
# holds, where ipcctl's table pads names with blanks.
_ipcctl_complete_services()
{
    local cur=$1 line quoted re=$'^[0-9]+\t(.*): \\[.*\\]$'
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        printf -v quoted '%q' "${BASH_REMATCH[1]}"
        [[ $quoted == "$cur"* ]] && COMPREPLY+=("$quoted")
    done < <(timeout "$_IPCCTL_LIST_TIMEOUT" ipcq list 2>/dev/null)
}

_ipcctl()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n := cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'list status wait monitor capture --help --version' -- "$cur"))
        return 0
    fi
    local command=${words[1]} options= names=many
    case $command in
        list) options='--json' names= ;;
        status) options='--json' names=one ;;
        wait) options='--timeout' ;;
        monitor) options='--json --size' ;;
        capture) options='--size' ;;
        *) return 0 ;;
    esac
    # The value of --timeout or --size is a number: nothing to offer.
    case ${words[cword - 1]} in
        --timeout | --size) return 0 ;;
    esac
    local i given=0 ended=
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
            --) ended=1 ;;
            --timeout | --size) [[ $ended ]] || ((i++)) ;;
            -*) [[ $ended ]] && ((given++)) ;;
            *) ((given++)) ;;
        esac
    done
    if [[ $cur == -* && ! $ended ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $names == many || ($names == one && given -eq 0) ]]; then
        _ipcctl_complete_services "$cur"
    fi

    # Readline replaces only the text after the last ':' or '=' of the word.
    if [[ $cur == *[:=]* ]]; then
        local prefix=${cur%"${cur##*[:=]}"}
        COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
    fi
    return 0
}
complete -F _ipcctl ipcctl
