# bash completion for ipcparcel                            -*- shell-script -*-
# Completes the options and the item types.
_ipcparcel()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == rest ]] && return 0 # nothing may follow it
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--json --help --version' -- "$cur"))
    else
        COMPREPLY=($(compgen -W 'i32 s16 ref intent rest' -- "$cur"))
    fi
    return 0
}
complete -F _ipcparcel ipcparcel
