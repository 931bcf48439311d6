# fish completion for ipcq: the commands, the service names registered with
# the running daemon, the argument words of call and the intent keys.

# Prints "NAME<TAB>DESCRIPTOR" for every registered service. `ipcq list`
# prints "N<TAB>NAME: [DESCRIPTOR]"; a name may itself contain ": [", so the
# descriptor starts at the last one. The time limit keeps Tab from hanging on
# a daemon or a service that does not answer.
function __ipcq_services
    timeout 1 ipcq list 2>/dev/null | string replace -rf '^[0-9]+\t(.*): \[(.*)\]$' '$1\t$2'
end

# What the word under the cursor is, reading the words before it as ipcq
# does: command, service, word, key, or nothing.
function __ipcq_state
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --
                set -e words[1]
                break
            case -
                break
            case '-*'
                return # any option: ipcq only prints its usage
            case '*'
                break
        end
    end
    if not set -q words[1]
        echo command
        return
    end
    set -l command $words[1]
    set -e words[1]
    switch $command
        case check
            set -q words[1]; or echo service
        case call
            if not set -q words[1]
                echo service
                return
            end
            # The code is being typed.
            set -q words[2]; or return
            set -e words[1..2]
            while set -q words[1]
                switch $words[1]
                    case i32 s16
                        # The value is being typed.
                        set -q words[2]; or return
                        set -e words[1..2]
                    case null
                        set -e words[1]
                    case intent
                        # Every word after it is a key.
                        echo key
                        return
                    case '*'
                        # ipcq stops at an unknown word.
                        return
                end
            end
            echo word
    end
end

function __ipcq_expects --argument-names kind
    set -l state (__ipcq_state)
    test "$state" = "$kind"
end

complete -c ipcq -f
complete -c ipcq -n '__ipcq_expects command' -s h -d 'Print the usage text'
complete -c ipcq -n '__ipcq_expects command' -a list -d 'List every registered service and its interface'
complete -c ipcq -n '__ipcq_expects command' -a check -d 'Tell whether a service is registered'
complete -c ipcq -n '__ipcq_expects command' -a call -d 'Send one transaction to a service and print the reply'
complete -c ipcq -n '__ipcq_expects service' -a '(__ipcq_services)'
complete -c ipcq -n '__ipcq_expects word' -a i32 -d 'Write a 32-bit integer'
complete -c ipcq -n '__ipcq_expects word' -a s16 -d 'Write a UTF-16 string'
complete -c ipcq -n '__ipcq_expects word' -a null -d 'Write a null reference'
complete -c ipcq -n '__ipcq_expects word' -a intent -d 'Write an intent record from key=value words'
complete -c ipcq -n '__ipcq_expects key' -a 'action= data= type= launchFlags= component= categories=' -d 'Intent key'
