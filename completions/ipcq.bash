# bash completion for ipcq                                 -*- shell-script -*-
#
# Completes the commands, the service names registered with the running
# daemon, the argument words of call and the intent keys. Installed as
# share/bash-completion/completions/ipcq; works without bash-completion too,
# for names without ':' or '='.

# Seconds one `ipcq list` may take, so that Tab never hangs on a daemon or a
# service that does not answer.
_IPCQ_LIST_TIMEOUT=1

# Prints the registered service names, one per line. `ipcq list` prints
# "N<TAB>NAME: [DESCRIPTOR]"; a name may itself contain ": [", so the
# descriptor is taken to start at the last one.
_ipcq_services()
{
    local line re=$'^[0-9]+\t(.*): \\[.*\\]$'
    while IFS= read -r line; do
        [[ $line =~ $re ]] && printf '%s\n' "${BASH_REMATCH[1]}"
    done < <(timeout "$_IPCQ_LIST_TIMEOUT" ipcq list 2>/dev/null)
}

# Adds the service names that start with the word being typed, quoted for the
# shell. Names come from the daemon: they are compared and quoted, never
# expanded (compgen -W would run a name such as "$(cmd)").
_ipcq_complete_services()
{
    local cur=$1 name quoted
    while IFS= read -r name; do
        printf -v quoted '%q' "$name"
        [[ $quoted == "$cur"* ]] && COMPREPLY+=("$quoted")
    done < <(_ipcq_services)
}

_ipcq()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # Keeps a name with ':' or '=' in it one word.
        _get_comp_words_by_ref -n := cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()

    # Walk the words before the cursor the way ipcq reads them.
    local i=1
    while ((i < cword)); do
        case ${words[i]} in
            --) ((i++)); break ;;
            -?*) return 0 ;; # any option: ipcq only prints its usage
            *) break ;;
        esac
    done
    if ((i == cword)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '-h' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'list check call' -- "$cur"))
        fi
        return 0
    fi

    local command=${words[i]} want=
    ((i++))
    case $command in
        check)
            ((i == cword)) && want=service
            ;;
        call)
            if ((i == cword)); then
                want=service
            elif ((i + 1 < cword)); then
                # The service and the code are behind; then the argument words.
                ((i += 2))
                want=word
                while ((i < cword)); do
                    case ${words[i]} in
                        i32 | s16)
                            ((i + 1 == cword)) && want= # the value
                            ((i += 2))
                            ;;
                        null) ((i++)) ;;
                        intent) want=key; break ;; # every word after it is a key
                        *) want=; break ;;         # ipcq stops at an unknown word
                    esac
                done
            fi
            ;;
    esac

    case $want in
        service)
            _ipcq_complete_services "$cur"
            ;;
        word)
            COMPREPLY=($(compgen -W 'i32 s16 null intent' -- "$cur"))
            ;;
        key)
            [[ $cur == *=* ]] && return 0 # a value
            COMPREPLY=($(compgen -W 'action= data= type= launchFlags= component= categories=' \
                -- "$cur"))
            compopt -o nospace 2>/dev/null
            ;;
    esac

    # Readline replaces only the text after the last ':' or '=' of the word.
    if [[ $cur == *[:=]* ]]; then
        local prefix=${cur%"${cur##*[:=]}"}
        COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
    fi
    return 0
}
complete -F _ipcq ipcq
