#!/usr/bin/env bash
# Checks the Debian package as a user gets it: builds it (make deb), unpacks
# it into a temp root with dpkg -x and uses only the files from there:
# ipcq -h, the man pages through man, ipcd-run --demo, socket activation,
# the systemd units, the shell completions against a running daemon, the
# example service and every code block of the packaged service guide built
# out of tree against the packaged library (CMake package and pkg-config),
# ipcparcel, --version, the licence. Then `make install` to a temporary home
# prefix, asking systemd-analyze, bash-completion, fish and zsh whether they
# find what it installed. The man pages in docs/ must render without groff
# warnings. Installs what it needs from Debian when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build make g++ dpkg-dev pkgconf man-db groff-base bash-completion fish zsh
          systemd lintian strace tshark)
missing=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "ci-install: missing packages: ${missing[*]}; install them first" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

checks=0
step() {
    printf '\n== ci-install: %s\n' "$*"
    checks=$((checks + 1))
}
fail() {
    echo "ci-install: FAILED: $*" >&2
    exit 1
}
# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    [ "$2" = "$3" ] || fail "$1"$'\n'"expected:"$'\n'"$2"$'\n'"got:"$'\n'"$3"
}

step "man pages render without groff warnings"
for page in docs/*.1 docs/*.8; do
    warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

step "make deb"
make deb
debs=(build-deb/ipcq_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Architecture Depends

step "lintian: no error or warning (overrides in cmake/deb/ say why)"
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian on $deb:"$'\n'"$lint"

work=$(mktemp -d)
background=()  # daemons this script started itself, stopped on any exit
cleanup() {
    local pid
    for pid in "${background[@]}"; do
        kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null && wait "$pid" || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
dpkg -x "$deb" "$root"
prefix=$root/usr
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Only the packaged programs from here on, and no daemon but the ones started here.
export PATH="$prefix/bin:/usr/bin:/bin"
unset IPCD_SOCKET XDG_RUNTIME_DIR
[ "$(command -v ipcq)" = "$prefix/bin/ipcq" ] || fail "ipcq is not the packaged one"

step "licence, Debian copyright file and changelog"
gzip -dc "$prefix/share/doc/ipcq/changelog.gz" | head -1 | grep -q "^ipcq ($(dpkg-deb --field "$deb" Version)) " ||
    fail "changelog.gz does not start with this version"
copyright=$prefix/share/doc/ipcq/copyright
grep -qx 'License: Expat' "$copyright" || fail "no Expat licence in $copyright"
grep -q '^ Permission is hereby granted' "$copyright" || fail "$copyright lacks the licence text"
cmp -s "$prefix/share/doc/ipcq/LICENSE" LICENSE || fail "the package's LICENSE differs"

step "ipcq -h"
set +e
out=$(IPCD_SOCKET=$work/nobody.sock ipcq -h 2>&1)
status=$?
set -e
expect_eq "ipcq -h without a daemon" "20 ipcq: Unable to get default service manager!" "$status $out"
out=$(ipcd-run -- ipcq -h)
expect_eq "ipcq -h" "Usage: ipcq [-h|-?]" "$(head -n 1 <<<"$out")"

step "man"
export MANPATH=$prefix/share/man
for page in ipcq ipcctl ipcd ipcd-run ipcd-demo ipcparcel; do
    location=$(man -w "$page")
    [[ $location == "$prefix"/* ]] || fail "man -w $page gave $location"
    text=$(MANWIDTH=80 man -P cat --warnings "$page" 2>"$work/man.err")
    [ ! -s "$work/man.err" ] || fail "man $page: $(cat "$work/man.err")"
    grep -q 'EXIT STATUS' <<<"$text" || fail "man $page has no EXIT STATUS"
done
grep -q 'IPCD_SOCKET' <<<"$(man -P cat ipcq)" || fail "man ipcq does not document IPCD_SOCKET"
grep -q '/usr/share/doc/ipcq/wire-format.md' <<<"$(MANWIDTH=200 man -P cat ipcparcel)" ||
    fail "man ipcparcel does not name the packaged docs"
unset MANPATH

step "ipcd-run --demo -- ipcq list"
out=$(ipcd-run --demo -- ipcq list)
expect_eq "ipcq list of the demo services" "Found 5 services:
0	clock: [demo.IClock]
1	echo: [demo.IEcho]
2	launcher: [demo.ILauncher]
3	settings: [demo.ISettings]
4	timer: []" "$out"

step "ipcparcel decodes a reply"
out=$(ipcd-run --demo -- sh -c 'ipcq call settings 1 s16 k s16 "hello, world" >/dev/null
    ipcq call settings 2 s16 k | ipcparcel s16')
expect_eq "ipcparcel s16 of a settings reply" "hello, world" "$out"

step "--version of every program but ipcq"
for program in ipcd ipcd-run ipcd-demo ipcparcel ipcctl; do
    version=$(dpkg-deb --field "$deb" Version)
    expect_eq "$program --version" "$program $version" "$("$program" --version)"
done

step "the packaged dissector: tshark finds it without -X and decodes a capture of the packaged ipcctl"
plugin=$prefix/lib/$multiarch/wireshark/plugins/ipcctl.lua
[ -f "$plugin" ] || fail "the package has no dissector at ${plugin#"$root"}"
# Installed under /usr it is in Wireshark's global folder; unpacked here it
# stands in the personal one of a fresh home.
wireshark_home=$work/wireshark-home
mkdir -p "$wireshark_home/.local/lib/wireshark/plugins"
ln -s "$plugin" "$wireshark_home/.local/lib/wireshark/plugins/ipcctl.lua"
out=$(HOME=$wireshark_home tshark -G plugins 2>/dev/null | cut -f1,3 | grep '^ipcctl' || true)
expect_eq "tshark -G plugins" "ipcctl.lua"$'\t'"lua script" "$out"
# A capture of real calls: repeated until the tap is in place and a call's
# two transactions (the descriptor query, then code 1: past 500 bytes with
# the header blocks) have reached the file.
ipcd-run --demo -- sh -c '
    ipcctl capture echo >"$0" & capture=$!
    i=0
    until [ "$(stat -c %s "$0")" -gt 500 ]; do
        i=$((i + 1)); [ $i -lt 100 ] || break
        ipcq call echo 1 i32 7 >/dev/null; sleep 0.05
    done
    kill -TERM $capture; wait $capture' "$work/calls.pcapng" || fail "ipcctl capture did not end cleanly"
out=$(HOME=$wireshark_home tshark -2 -r "$work/calls.pcapng" -Y 'ipcctl.code == 1' -T fields \
    -e ipcctl.kind -e ipcctl.service -e ipcctl.status -e ipcctl.int32 2>/dev/null | head -n 2)
expect_eq "the capture as tshark decodes it" "0	echo	0	7
1	echo	0	7" "$out"

step "systemd units"
units=$root/usr/lib/systemd
grep -qx 'Type=notify' "$units/system/ipcd.service" || fail "ipcd.service is not Type=notify"
grep -qx 'ExecStart=/usr/bin/ipcd' "$units/system/ipcd.service" || fail "ipcd.service ExecStart"
grep -qx 'ExecStart=/usr/bin/ipcd' "$units/user/ipcd.service" || fail "user ipcd.service ExecStart"
if command -v systemd-analyze >/dev/null; then
    # The units as installed, but naming the unpacked ipcd.
    for kind in system user; do
        mkdir -p "$work/units/$kind"
        cp "$units/$kind/ipcd.socket" "$work/units/$kind/"
        sed "s#^ExecStart=/usr/bin/#ExecStart=$prefix/bin/#" "$units/$kind/ipcd.service" \
            >"$work/units/$kind/ipcd.service"
    done
    mkdir -m 700 "$work/runtime"
    systemd-analyze verify --man=no "$work/units/system/ipcd.socket" \
        "$work/units/system/ipcd.service" 2>"$work/verify.err" || true
    XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify --man=no \
        "$work/units/user/ipcd.socket" "$work/units/user/ipcd.service" 2>>"$work/verify.err" || true
    [ ! -s "$work/verify.err" ] || fail "systemd-analyze verify: $(cat "$work/verify.err")"
fi

if command -v systemd-socket-activate >/dev/null; then
    step "socket activation"
    socket=$work/activated.sock
    systemd-socket-activate -l "$socket" "$prefix/bin/ipcd" 2>"$work/activation.log" &
    background+=($!)
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    out=$(IPCD_SOCKET=$socket IPCD_TIMEOUT_MS=5000 timeout 10 ipcq list) || true
    expect_eq "ipcq list through an activated ipcd" "Found 0 services:" "$out"
    grep -q "ipcd: listening on $socket" "$work/activation.log" ||
        fail "activated ipcd: $(cat "$work/activation.log")"
fi

if command -v systemd-analyze >/dev/null && command -v strace >/dev/null &&
    command -v systemd-socket-activate >/dev/null; then
    step "the system unit's sandbox: exposure at most 2.0, and ipcd keeps inside it"
    systemd-analyze security --offline=true --threshold=20 --no-pager \
        "$work/units/system/ipcd.service" >"$work/security.txt" 2>&1 ||
        fail "ipcd.service exposure above 2.0: $(grep -E 'Overall|✗' "$work/security.txt")"
    grep 'Overall exposure' "$work/security.txt"
    # No PID 1 systemd here to apply the sandbox, so ipcd runs as the unit
    # starts it (socket activation, readiness) under strace while a service
    # registers and is called; every system call it makes must pass the
    # unit's filter and it must open no file for writing.
    unit=$work/units/system/ipcd.service
    expand_filter() {
        systemd-analyze syscall-filter --no-pager "$1" | sed -n '2,$p' | sed 's/^ *//; /^#/d; /^$/d' |
            while read -r entry; do
                case $entry in @*) expand_filter "$entry" ;; *) echo "$entry" ;; esac
            done
    }
    allowed=$(comm -23 <(for set in $(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit"); do
        expand_filter "$set"; done | sort -u) <(for set in $(sed -n 's/^SystemCallFilter=~//p' "$unit"); do
        expand_filter "$set"; done | sort -u))
    mkdir "$work/trace"
    socket=$work/sandboxed.sock
    # Readiness goes to a path nobody listens on: the send is made all the same.
    strace -ff -qq -o "$work/trace/t" systemd-socket-activate -l "$socket" \
        -E NOTIFY_SOCKET="$work/no-listener" "$prefix/bin/ipcd" 2>"$work/sandboxed.log" &
    traced=$!
    background+=($traced)
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    IPCD_SOCKET=$socket ipcd-demo 2>/dev/null &
    background+=($!)
    registered=0
    for _ in $(seq 200); do
        IPCD_SOCKET=$socket ipcq check echo 2>/dev/null | grep -q ': found$' && registered=1 && break
        sleep 0.1
    done
    [ $registered -eq 1 ] || fail "ipcd-demo did not register with the sandboxed ipcd"
    IPCD_SOCKET=$socket ipcq call echo 1 i32 7 >/dev/null || fail "a call through the sandboxed ipcd"
    IPCD_SOCKET=$socket ipcq list >/dev/null || fail "a listing through the sandboxed ipcd"
    pkill -TERM -f "^$prefix/bin/ipcd-demo" || true
    pkill -TERM -xf "$prefix/bin/ipcd" || true
    wait "$traced" || fail "the sandboxed ipcd did not stop cleanly: $(tail -3 "$work/sandboxed.log")"
    # ipcd's own trace: the process that executed it, from its execve on.
    calls=$(grep -h "execve(\"$prefix/bin/ipcd\"" -A100000 "$work/trace"/t.* |
        sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' | sort -u)
    [ -n "$calls" ] || fail "no trace of ipcd"
    denied=$(comm -23 <(echo "$calls") <(echo "$allowed"))
    [ -z "$denied" ] || fail "ipcd makes system calls ipcd.service denies: $denied"
    writes=$(grep -h "execve(\"$prefix/bin/ipcd\"" -A100000 "$work/trace"/t.* |
        grep -E '^open(at)?\(.*(O_WRONLY|O_RDWR|O_CREAT)' || true)
    [ -z "$writes" ] || fail "ipcd opens files for writing: $writes"
    grep -q "cannot notify $work/no-listener" "$work/sandboxed.log" || fail "the sandboxed ipcd did not notify"
    echo "ipcd made $(echo "$calls" | wc -l) kinds of system call, all allowed"
fi

step "completions against a running daemon"
complete=$PWD/tests/install/complete.sh
bash_file=$prefix/share/bash-completion/completions/ipcq
fish_file=$prefix/share/fish/vendor_completions.d/ipcq.fish
zsh_file=$prefix/share/zsh/vendor-completions/_ipcq
names="clock
echo
launcher
settings
timer"
home=$work/home
export complete bash_file fish_file zsh_file names home
ipcd-run --demo -- bash -c '
    set -euo pipefail
    fail() { echo "ci-install: FAILED: $*" >&2; exit 1; }

    # bash: the completion function with bash-completion loaded, and the
    # file found by the bash-completion loader in the installed place.
    export BASH_COMPLETION=/usr/share/bash-completion/bash_completion
    out=$("$complete" bash "$bash_file" ipcq check "" | sort)
    [ "$out" = "$names" ] || fail "bash: service names: $out"
    out=$("$complete" bash "$bash_file" ipcq call echo 1 "" | sort)
    [ "$out" = "$(printf "i32\nintent\nnull\ns16")" ] || fail "bash: argument words: $out"
    out=$("$complete" bash "$bash_file" ipcq call launcher 1 intent la)
    [ "$out" = "launchFlags=" ] || fail "bash: intent keys: $out"
    out=$(XDG_DATA_DIRS=${bash_file%/bash-completion/*} bash --norc --noprofile -c "
        source \"\$BASH_COMPLETION\"
        _completion_loader ipcq
        complete -p ipcq")
    [ "$out" = "complete -F _ipcq ipcq" ] || fail "bash-completion did not load ipcq: $out"
    out=$("$complete" bash "${bash_file%/*}/ipcctl" ipcctl wait clock "" | sort)
    [ "$out" = "$names" ] || fail "bash: ipcctl names: $out"
    out=$("$complete" bash "${bash_file%/*}/ipcparcel" ipcparcel "i")
    [ "$out" = "$(printf "i32\nintent")" ] || fail "bash: ipcparcel types: $out"
    out=$(bash --norc --noprofile -c "source \"\$0\"; compgen -W \"list check call\" -- ch" \
        "$bash_file")
    [ "$out" = "check" ] || fail "bash: compgen: $out"

    # fish: complete -C, with the file found in the vendor directory (which
    # fish reads at start-up, so no user configuration but not --no-config).
    mkdir -p "$home"
    out=$(HOME=$home XDG_CONFIG_HOME=$home XDG_DATA_DIRS=${fish_file%/fish/*} \
        fish -c "complete -C\"ipcq check \"" |
        cut -f1 | sort)
    [ "$out" = "$names" ] || fail "fish: service names: $out"
    out=$("$complete" fish "$fish_file" ipcq call clock 1 intent ty)
    [ "$out" = "type=" ] || fail "fish: intent keys: $out"

    # zsh: the function loads cleanly through compinit, and walks the words.
    out=$(zsh -f -c "
        fpath=(${zsh_file%/*} \$fpath)
        autoload -Uz compinit
        compinit -u -D
        for program in ipcq ipcctl ipcd ipcd-run ipcparcel; do
            [[ \$_comps[\$program] == _\$program ]] ||
                { print -r -- \"\$program has \$_comps[\$program]\"; exit 1 }
            autoload +X _\$program
        done
        print loaded" 2>&1)
    [ "$out" = "loaded" ] || fail "zsh: $out"
    out=$("$complete" zsh "$zsh_file" ipcq check "" | sort)
    [ "$out" = "$names" ] || fail "zsh: service names: $out"
' || fail "completions"

step "Tab does not hang on a daemon that never answers"
# A listening socket that nobody accepts on: ipcq list would wait 10 s.
silent=$work/silent.sock
# ipcd stopped with SIGSTOP keeps its socket listening, and answers nothing.
ipcd --socket "$silent" 2>/dev/null &
background+=($!)
for _ in $(seq 100); do [ -S "$silent" ] && break; sleep 0.05; done
kill -STOP "${background[-1]}"
started=$(date +%s%N)
out=$(IPCD_SOCKET=$silent BASH_COMPLETION=/usr/share/bash-completion/bash_completion \
    "$complete" bash "$bash_file" ipcq check "")
took_ms=$((($(date +%s%N) - started) / 1000000))
[ -z "$out" ] || fail "candidates from a silent daemon: $out"
[ "$took_ms" -lt 4000 ] || fail "completion took ${took_ms} ms"
echo "completion returned in ${took_ms} ms"

step "example service built out of tree against the package"
example=$prefix/share/doc/ipcq/examples/hello-service
[ -f "$example/main.cpp" ] || fail "the package has no example"
cmake -S "$example" -B "$work/hello-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/hello-cmake"
# The packaged .pc file names /usr; the unpacked root stands in for it.
PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$prefix/lib/$multiarch/pkgconfig \
    sh -c 'exec c++ -std=c++20 -o "$0" "$1" $(pkg-config --cflags --libs ipcplatform)' \
    "$work/hello-pkgconfig" "$example/main.cpp"
for program in "$work/hello-cmake/hello-service" "$work/hello-pkgconfig"; do
    out=$(ipcd-run -- sh -c '
        "$0" & service=$!
        i=0
        until ipcq check example.hello | grep -q ": found$"; do
            i=$((i + 1)); [ $i -lt 250 ] || exit 9; sleep 0.02
        done
        ipcq call example.hello 1 s16 CI; status=$?
        kill $service; wait $service
        exit $status' "$program")
    expect_eq "$program answers" \
        "Result: Parcel(28 bytes: 0000000a 00650048 006c006c 002c006f 00430020 00210049 00000000 '....H.e.l.l.o.,. .C.I.!.....')" \
        "$out"
done

step "every code block of the packaged service guide builds and runs"
# The cpp blocks in order make main.cpp (the service) up to the block with
# its main(), then client.cpp; the cmake block is the CMakeLists.txt.
guide=$work/guide
mkdir -p "$guide"
kind=
file=main.cpp
while IFS= read -r line; do
    case $kind in
    "") case $line in
        '```cpp') kind=cpp ;;
        '```cmake') kind=cmake ;;
        esac ;;
    *)
        if [ "$line" = '```' ]; then
            if [ $kind = cpp ] && grep -q '^int main(' "$guide/$file"; then file=client.cpp; fi
            kind=
        elif [ $kind = cpp ]; then
            printf '%s\n' "$line" >>"$guide/$file"
        else
            printf '%s\n' "$line" >>"$guide/CMakeLists.txt"
        fi ;;
    esac
done <"$prefix/share/doc/ipcq/writing-a-service.md"
for file in main.cpp client.cpp CMakeLists.txt; do
    [ -s "$guide/$file" ] || fail "the guide has no $file"
done
cmake -S "$guide" -B "$guide/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror"
cmake --build "$guide/build"
# The guide's pkg-config line as written, with the unpacked root for /usr.
pkgconfig_line=$(grep -m1 '^c++ .*pkg-config' "$prefix/share/doc/ipcq/writing-a-service.md")
(cd "$guide" && PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$prefix/lib/$multiarch/pkgconfig \
    sh -ec "$pkgconfig_line; ${pkgconfig_line/-o hello-service main.cpp/-o client-of-guide client.cpp}" 2>&1) ||
    fail "the guide's pkg-config line does not build"
[ -x "$guide/hello-service" ] || fail "pkg-config built no hello-service"
out=$(ipcd-run -- sh -c '
    "$0/build/hello-service" & service=$!
    i=0
    until ipcq check example.hello | grep -q ": found$"; do
        i=$((i + 1)); [ $i -lt 250 ] || exit 9; sleep 0.02
    done
    timeout 5 "$0/hello-service" 2>/dev/null && exit 8  # runs, but the name is taken
    "$0/client-of-guide"; status=$?
    kill $service; wait $service
    exit $status' "$guide")
expect_eq "the guide's client calls the guide's service" "Hello, world!" "$out"

step "make install PREFIX=\$HOME/.local: found by systemd, bash, fish and zsh; build/ untouched"
home=$work/userhome
mkdir -p "$home"
# build/ need not exist yet: CI's make check runs in a clean clone.
cache_of_build() { { cat build/CMakeCache.txt 2>/dev/null || true; } | md5sum; }
cache_before=$(cache_of_build)
make install PREFIX="$home/.local" INSTALL_BUILD="$work/build-home" >"$work/home-install.log" 2>&1 ||
    fail "make install: $(tail -n 20 "$work/home-install.log")"
[ "$(cache_of_build)" = "$cache_before" ] ||
    fail "make install changed build/"
# The user manager's own search path, for this HOME.
mkdir -m 700 -p "$work/home-runtime"
unit_paths=$(env -u XDG_DATA_HOME -u XDG_DATA_DIRS -u XDG_CONFIG_HOME HOME="$home" \
    XDG_RUNTIME_DIR=$work/home-runtime systemd-analyze --user unit-paths)
found=
for dir in $unit_paths; do
    [ -f "$dir/ipcd.socket" ] && [ -f "$dir/ipcd.service" ] && found=$dir
done
[ -n "$found" ] || fail "systemd --user does not find the units; it searches:"$'\n'"$unit_paths"
grep -qx "ExecStart=$home/.local/bin/ipcd" "$found/ipcd.service" || fail "home unit ExecStart"
# bash-completion's loader and fish, with nothing configured.
out=$(env -u XDG_DATA_HOME -u XDG_DATA_DIRS HOME="$home" bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    _completion_loader ipcparcel
    complete -p ipcparcel')
expect_eq "bash-completion loads the home install" "complete -F _ipcparcel ipcparcel" "$out"
out=$(env -u XDG_DATA_HOME -u XDG_DATA_DIRS -u XDG_CONFIG_HOME HOME="$home" \
    fish -c 'complete -C"ipcparcel --j"' | cut -f1)
expect_eq "fish finds the home install" "--json" "$out"
# zsh's default fpath has no dir under HOME: the README's one line adds it.
fpath_line=$(sed -n 's/^ *\(fpath=(~\/.local\/share\/zsh\/site-functions $fpath)\)$/\1/p' README.md)
[ -n "$fpath_line" ] || fail "README has no fpath line for a home prefix"
out=$(HOME=$home zsh -f -c "$fpath_line
    autoload -Uz compinit; compinit -u -D
    print -r -- \$_comps[ipcparcel] \$_comps[ipcd-run]")
expect_eq "zsh finds the home install" "_ipcparcel _ipcd-run" "$out"
# The man pages and docs name this prefix.
zcat "$home/.local/share/man/man1/ipcparcel.1.gz" | grep -q "$home/.local/share/doc/ipcq/wire" ||
    fail "the home man page does not name its docs"
grep -q "$home/.local/include/ipc/" "$home/.local/share/doc/ipcq/writing-a-service.md" ||
    fail "the home guide does not name its headers"

printf '\nci-install: all %d checks passed\n' "$checks"
