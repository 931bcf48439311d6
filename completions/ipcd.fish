# fish completion for ipcd: its options, a path after --socket.
complete -c ipcd -f
complete -c ipcd -l socket -r -F -d 'Listen on this socket path'
complete -c ipcd -l allow-uid -x -d 'Let this uid register names too'
complete -c ipcd -l allow-monitor -x -d 'Let this uid monitor services too'
complete -c ipcd -l max-connections -x -d 'Connections open at once'
complete -c ipcd -l max-per-uid -x -d 'Connections open at once from one uid'
complete -c ipcd -s h -l help -d 'Print the usage text'
complete -c ipcd -l version -d 'Print the version'
