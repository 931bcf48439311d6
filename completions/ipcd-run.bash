# bash completion for ipcd-run                             -*- shell-script -*-
# Completes its options, a file after --log, then the command to run and
# that command's own arguments (through bash-completion when it is loaded).
_ipcd_run()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()
    # Options end at "--" or at the first word that is not one.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --log) ((i++)) ;;
            --) ((i++)); break ;;
            -*) ;;
            *) break ;;
        esac
    done
    if ((i < COMP_CWORD)) || { ((i == COMP_CWORD)) && [[ ${COMP_WORDS[i - 1]} == -- ]]; }; then
        if ((i < COMP_CWORD)) && declare -F _command_offset >/dev/null; then
            _command_offset "$i"
        elif ((i == COMP_CWORD)); then
            COMPREPLY=($(compgen -c -- "$cur"))
        else
            compopt -o default 2>/dev/null
        fi
        return 0
    fi
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --log ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--demo --log --help --version --' -- "$cur"))
    else
        COMPREPLY=($(compgen -c -- "$cur"))
    fi
    return 0
}
complete -F _ipcd_run ipcd-run
