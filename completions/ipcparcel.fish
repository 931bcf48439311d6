# fish completion for ipcparcel: its options and the item types.
complete -c ipcparcel -f
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -l json -d 'One JSON object per parcel'
complete -c ipcparcel -s h -l help -d 'Print the usage text'
complete -c ipcparcel -l version -d 'Print the version'
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -a 'i32' -d 'A 32-bit integer'
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -a 's16' -d 'A UTF-16 string'
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -a 'ref' -d 'A null or live reference'
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -a 'intent' -d 'The intent record of ipcq call'
complete -c ipcparcel -n 'not contains -- rest (commandline -opc)' -a 'rest' -d 'Every byte left, as hex'
