# fish completion for ipcctl: the commands, their options and the service
# names registered with the running daemon.

# The registered names. `ipcq list` prints "N<TAB>NAME: [DESCRIPTOR]" (the
# descriptor starts at the last ": ["), one name a line whatever it holds.
# The time limit keeps Tab from hanging on a daemon that does not answer.
function __ipcctl_services
    timeout 1 ipcq list 2>/dev/null | string replace -rf '^[0-9]+\t(.*): \[(.*)\]$' '$1\t$2'
end

# True when the command word is one of the arguments and, for status, no
# name is given yet.
function __ipcctl_wants_name
    set -l words (commandline -opc)
    set -q words[2]; or return 1
    switch $words[2]
        case wait monitor capture
            not string match -q -- '--timeout' $words[-1]
            and not string match -q -- '--size' $words[-1]
        case status
            test (count (string match -v -- '-*' $words[3..-1])) -eq 0
        case '*'
            return 1
    end
end

complete -c ipcctl -f
complete -c ipcctl -n __fish_use_subcommand -a list -d 'List every name with its process'
complete -c ipcctl -n __fish_use_subcommand -a status -d 'Everything known about the process behind a name or pid'
complete -c ipcctl -n __fish_use_subcommand -a wait -d 'Wait until every name is registered'
complete -c ipcctl -n __fish_use_subcommand -a monitor -d 'Print each transaction services receive'
complete -c ipcctl -n __fish_use_subcommand -a capture -d 'Write the transactions as pcapng'
complete -c ipcctl -n __fish_use_subcommand -l help -d 'Print the usage text'
complete -c ipcctl -n __fish_use_subcommand -l version -d 'Print the version'
complete -c ipcctl -n '__fish_seen_subcommand_from list status monitor' -l json -d 'JSON output'
complete -c ipcctl -n '__fish_seen_subcommand_from wait' -l timeout -x -d 'Give up after SECONDS'
complete -c ipcctl -n '__fish_seen_subcommand_from monitor capture' -l size -x -d 'Bytes of each parcel'
complete -c ipcctl -n __ipcctl_wants_name -a '(__ipcctl_services)'
