#!/usr/bin/env bash
# Completion of mirelto's command line in a real shell (bash with bash-completion,
# zsh or fish), against drives mounted in a private mount namespace, names with
# blanks among them; every drive word offered is then handed to the tool, which must
# pick that drive. Usage: completionTest.sh SHELL SOURCE_DIR TOOL. Exits 77
# (skipped) when the shell or a private mount namespace cannot be had.
set -euo pipefail
shell=$1 source=$(cd "$2" && pwd) tool=$3

if [[ ${MIRELTO_COMPLETION_INSIDE:-} != 1 ]]; then
    command -v "$shell" >/dev/null || { echo "skipped: $shell is not installed"; exit 77; }
    if [[ $shell == bash && ! -r /usr/share/bash-completion/bash_completion ]]; then
        echo "skipped: bash-completion is not installed"
        exit 77
    fi
    namespace=(unshare --mount)
    [[ $(id -u) -eq 0 ]] || namespace=(unshare --map-root-user --mount)
    "${namespace[@]}" true 2>/dev/null || { echo "skipped: no private mount namespace (${namespace[*]})"; exit 77; }
    MIRELTO_COMPLETION_INSIDE=1 exec "${namespace[@]}" bash "$0" "$@"
fi

scratch=$(mktemp -d)
trap 'umount "$scratch/ELSEWHERE" "$scratch"/usb-*/ 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL ($shell): $*" >&2; exit 1; }

# Drives where desktops and users mount them, and one elsewhere that is no drive.
mount --make-rprivate /
# Only the test's drives: whatever the host has mounted there goes first. (In a
# user namespace the host's mounts cannot be undone; their names stay expected.)
host_drives() { awk '$2 ~ "^/(media|mnt|run/media)/" { print $2 }' /proc/self/mounts; }
# The mount directories that are drives to a desktop: directly under /mnt, /media,
# /media/USER and /run/media/USER.
drive_pattern='^/(mnt/[^/]+|media/[^/]+(/[^/]+)?|run/media/[^/]+/[^/]+)$'

host_drives | sort -r | while read -r mounted; do
    umount -l "$(printf '%b' "$mounted")" 2>/dev/null || true
done
left_behind=$(host_drives | { grep -E "$drive_pattern" || true; } | while read -r mounted; do printf '%b\n' "${mounted##*/}"; done)
for top in /media /mnt /run; do
    mkdir -p "$top"
    mount -t tmpfs completion-test "$top"
done
# Two boards with one label: the second is mounted under a name that extends the first's.
drives=("/media/ana/MY BOARD" /run/media/bob/BOARD-01 /mnt/STICK '/mnt/back\slash' "$scratch/ELSEWHERE"
        /media/ana/MIRELTO-BOARD /media/ana/MIRELTO-BOARD1 /media/ana/ROBOARD /run/media/bob/FULL-MIRELTO-BOARD)
# Mounts above and below drives (a user's own folder, a bind mount's .../v1/python)
# are no drives.
drives=(/run/media/bob "${drives[@]}" /mnt/STICK/v1/python "/media/ana/MY BOARD/backup")
for drive in "${drives[@]}"; do
    mkdir -p "$drive"
    mount -t tmpfs drive "$drive"
done
# Two boards whose drives are on USB devices of the test's own, where loop devices
# can be had: sysfs covered in this namespace, each block device's link leading
# below a USB device folder, as the tests' fixture makes them (tests/usbFixture.h).
usb_serials="" usb_ports=""
if loop=$(losetup --find 2>/dev/null) && [[ -n $loop ]] && mount -t tmpfs usb-sys-dev /sys/dev 2>/dev/null; then
    mount -t tmpfs usb-sys-devices /sys/devices
    mkdir /sys/dev/block
    for board in "1-4.2 E66038B713249237" "1-4.3 BATCH-0001"; do
        read -r port serial <<<"$board"
        image=$scratch/usb-$port.img
        truncate -s 4m "$image"
        mkfs.ext2 -q -F "$image"
        loop=$(losetup --find --show "$image")
        read -r major minor <<<"$(stat -L -c '%t %T' "$loop")"
        device=devices/pci0000:00/usb1/1-4/$port
        block=$device/$port:1.0/host0/target0:0:0/0:0:0:0/block/sdx$((0x$minor))
        mkdir -p "/sys/$block"
        printf 'DEVTYPE=usb_device\n' >"/sys/$device/uevent"
        printf '%s\n' "$serial" >"/sys/$device/serial"
        printf 'abcd\n' >"/sys/$device/idVendor"
        printf '1234\n' >"/sys/$device/idProduct"
        ln -s "../../$block" "/sys/dev/block/$((0x$major)):$((0x$minor))"
        mkdir -p "$scratch/usb-$port"
        mount -t ext2 "$loop" "$scratch/usb-$port"
        losetup -d "$loop"
    done
    usb_serials=$(printf '%s\n' BATCH-0001 E66038B713249237)
    usb_ports=$(printf '%s\n' 1-4.2 1-4.3)
fi
# The completions ask the tool for the devices, by the name that the line gives it.
PATH=$(cd "$(dirname "$tool")" && pwd):$PATH
mkdir "$scratch/work"
cd "$scratch/work"
touch app.bin "my app.bin" other.txt

# For zsh: a compadd in front of the builtin writes down each match that a call
# adds (calls with -D, -O or -A only filter or ask), as the name it stands for
# when the call passes it already quoted (-Q).
cat >"$scratch/capture.zsh" <<'ZSH'
compadd() {
    local argument quoted=0 hits
    for argument in "$@"; do
        [[ $argument == (-|--) ]] && break
        [[ $argument == -[[:alpha:]]#[DOA][[:alpha:]]# ]] && { builtin compadd "$@"; return; }
        [[ $argument == -[[:alpha:]]#Q[[:alpha:]]# ]] && quoted=1
    done
    local -a hits
    builtin compadd -O hits "$@"
    ((quoted)) && hits=(${(Q)hits})
    (( ${#hits} )) && print -rl -- $hits >>$MIRELTO_HITS
    builtin compadd "$@"
}
__done() { print -r -- "<done>" >>$MIRELTO_HITS; }
zle-line-init() { comppostfuncs=(__done); }
zle -N zle-line-init
ZSH

# Prints the candidates that the shell offers for the command line $1 (the cursor
# at its end), one a line, sorted.
candidates() {
    case $shell in
    bash)
        bash --norc -c '
            source /usr/share/bash-completion/bash_completion
            source "$1"
            # Words as bash splits them: at blanks outside quotes and escapes.
            COMP_WORDS=() word="" quote="" escaped=""
            for ((at = 0; at < ${#2}; at++)); do
                character=${2:at:1}
                if [[ -n $escaped ]]; then escaped=""
                elif [[ $character == "\\" && $quote != "'"'"'" ]]; then escaped=1
                elif [[ -n $quote ]]; then [[ $character == "$quote" ]] && quote=""
                elif [[ $character == [\"\'"'"'] ]]; then quote=$character
                elif [[ $character == " " ]]; then COMP_WORDS+=("$word"); word=""; continue
                fi
                word+=$character
            done
            COMP_WORDS+=("$word")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$2 COMP_POINT=${#2}
            _mirelto mirelto "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf "%s\n" "${COMPREPLY[@]}"' candidates "$source/completions/mirelto.bash" "$1"
        ;;
    fish)
        fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$source/completions/mirelto.fish" "$1" | cut -f1
        ;;
    zsh)
        # An interactive zsh on a pseudo-terminal, where Tab runs the real completion
        # system; every match that it adds is written to a file.
        MIRELTO_COMPLETIONS=$source/completions MIRELTO_CAPTURE=$scratch/capture.zsh MIRELTO_HITS=$scratch/hits \
            zsh -f -c '
            zmodload zsh/zpty
            : >"$MIRELTO_HITS"
            zpty shell zsh -f -i
            zpty -w shell "fpath=(\$MIRELTO_COMPLETIONS \$fpath); autoload -Uz compinit; compinit -u -D"
            zpty -w shell "source \$MIRELTO_CAPTURE"
            zpty -w -n shell "$1"$'"'"'\t'"'"'
            for attempt in {1..100}; do
                grep -q "^<done>" "$MIRELTO_HITS" && break
                sleep 0.05
            done
            zpty -d shell' zsh-candidates "$1" >/dev/null
        grep -q '^<done>' "$scratch/hits" || fail "zsh did not complete: $1"
        sed '/^<done>/,$d' "$scratch/hits"
        ;;
    esac | sort -u
}

# The drive names as each shell hands them over: bash quotes them for the line.
all_drives=$({ printf '%s/\n' 'BOARD-01' 'MY BOARD' 'STICK' 'back\slash' 'MIRELTO-BOARD' 'MIRELTO-BOARD1' 'ROBOARD' \
                   'FULL-MIRELTO-BOARD'
                [[ -z $left_behind ]] || while IFS= read -r name; do printf '%s/\n' "$name"; done <<<"$left_behind"
              } | sort -u)
if [[ $shell == bash ]]; then
    all_drives=$(while IFS= read -r name; do printf '%q\n' "$name"; done <<<"$all_drives" | sort)
fi
expect() {
    local line=$1 expected=$2 actual
    actual=$(candidates "$line")
    [[ $actual == "$expected" ]] || fail "'$line' offers:
$actual
expected:
$expected"
    echo "ok ($shell): '$line'"
}

expect "mirelto -O " "$all_drives"
expect "mirelto -O BO" "BOARD-01/"
# Every name comes with the slash that makes it pick its own drive.
expect "mirelto -O MIR" "$(printf '%s\n' MIRELTO-BOARD/ MIRELTO-BOARD1/)"
expect "mirelto -O MIRELTO-BOARD/" "MIRELTO-BOARD/"
expect "mirelto -I app.bin -O ST" "STICK/"
expect "mirelto -I app" "app.bin"
expect "mirelto -I my" "my app.bin"
expect "mirelto -O BOARD-01 -I oth" "other.txt"
expect "mirelto -" "$(printf '%s\n' --all --count --each --help --json --list --name --port --serial --verdict --version --wait -I -O -h | sort -u)"
# The serial numbers and ports of the drives mounted now.
if [[ -n $usb_serials ]]; then
    expect "mirelto -I app.bin --serial " "$usb_serials"
    expect "mirelto -I app.bin --serial E6" "E66038B713249237"
    expect "mirelto -I app.bin --port " "$usb_ports"
else
    echo "not checked ($shell): the serials and ports offered (no loop devices here)"
fi
expect "mirelto --he" "--help"
expect "mirelto --vers" "--version"
expect "mirelto --a" "--all"
expect "mirelto -O BOARD-01/ --li" "--list"
expect "mirelto --w" "--wait"
expect "mirelto -I app.bin --na" "--name"
# The copy's name is the user's own: neither files nor drives are offered.
expect "mirelto -I app.bin --name " ""
expect "mirelto -O BOARD-01/ --verd" "--verdict"
expect "mirelto -O BOARD-01/ --ea" "--each"
expect "mirelto -O BOARD-01/ --each --cou" "--count"
# A number of boards: neither files nor drives are offered.
expect "mirelto -O BOARD-01/ --each --count " ""
expect "mirelto -O BOARD-01/ --js" "--json"
# Words begun with a quote or with an escaped blank.
if [[ $shell == bash ]]; then
    expect 'mirelto -O "MY' "MY BOARD/"
    expect "mirelto -O 'MY" "MY BOARD/"
    expect 'mirelto -O MY\ ' 'MY\ BOARD/'
else
    expect 'mirelto -O "MY' "MY BOARD/"
    expect 'mirelto -O MY\ ' "MY BOARD/"
fi
# fish describes each drive by its mount directory.
if [[ $shell == fish ]]; then
    described=$(fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$source/completions/mirelto.fish" \
        "mirelto -O ST")
    [[ $described == $'STICK/\t/mnt/STICK' ]] || fail "the drive's description: $described"
    echo "ok ($shell): one description a drive"
fi

# Each word offered picks the drive that it names, and no other. A mount inside a
# drive's directory lies on every path that leads there and would be picked
# instead, as the last match: those go first.
umount "/mnt/STICK/v1/python" "/media/ana/MY BOARD/backup"
while IFS= read -r word; do
    [[ $shell == bash ]] && eval "word=$word"
    name=${word%/}
    [[ -z $left_behind ]] || ! grep -qxF -- "$name" <<<"$left_behind" || continue
    expected=""
    for drive in "${drives[@]}"; do
        [[ ${drive##*/} == "$name" && $drive != "$scratch"/* ]] && expected=$drive
    done
    [[ -n $expected ]] || fail "'$word' names no drive of the test's"
    picked=$("$tool" -I app.bin -O "$word" | head -n 1)
    [[ $picked == "copying app.bin to $expected" ]] || fail "'$word' picked: $picked"
done <<<"$(candidates "mirelto -O ")"
echo "ok ($shell): every drive offered picks its own"
