# fish completion for ipcd-run: its options, then the command to run and
# that command's own arguments.

# True while the words so far are options of ipcd-run itself.
function __ipcd_run_in_options
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --log
                set -e words[1]
            case --
                return 1
            case '-*'
            case '*'
                return 1
        end
        set -e words[1]
    end
    return 0
end

complete -c ipcd-run -f
complete -c ipcd-run -n __ipcd_run_in_options -l demo -d 'Also start ipcd-demo and wait for its services'
complete -c ipcd-run -n __ipcd_run_in_options -l log -r -F -d 'Append the daemons\' log lines to this file'
complete -c ipcd-run -n __ipcd_run_in_options -s h -l help -d 'Print the usage text'
complete -c ipcd-run -n __ipcd_run_in_options -l version -d 'Print the version'
complete -c ipcd-run -n __ipcd_run_in_options -a '(__fish_complete_command)'
complete -c ipcd-run -n 'not __ipcd_run_in_options' -a '(__fish_complete_subcommand --fcs-skip=1)'
