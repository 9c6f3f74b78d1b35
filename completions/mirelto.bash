# bash completion for mirelto: -I completes file names, -O the names of the
# mounted drives, --serial and --port the serial numbers and ports of
# their USB devices; --name takes the copy's name, --wait and --verdict seconds,
# --count a number of boards; --all, --each, --list and --json take nothing.

# The name of each mounted drive, one a line. Linux: the last part of each mount
# directory where desktops and users mount drives (/mnt/NAME, /media/NAME,
# /media/USER/NAME, /run/media/USER/NAME), from the mount table (where the kernel
# writes blank, tab, newline and backslash as \040, \011, \012 and \134).
# macOS: the volumes in /Volumes.
_mirelto_drives()
{
    if [[ -r /proc/self/mounts ]]; then
        local source directory rest name
        while IFS=' ' read -r source directory rest; do
            [[ $directory =~ ^/(mnt/[^/]+|media/[^/]+(/[^/]+)?|run/media/[^/]+/[^/]+)$ ]] || continue
            name=${directory##*/}
            name=${name//\\040/ }
            name=${name//\\011/$'\t'}
            name=${name//\\012/$'\n'}
            printf '%s\n' "${name//\\134/\\}"
        done </proc/self/mounts
    elif [[ -d /Volumes ]]; then
        local volume
        for volume in /Volumes/*; do
            [[ -e $volume ]] && printf '%s\n' "${volume##*/}"
        done
    fi
}

# The serial numbers (field 2) or ports (field 3) of the USB devices of the drives
# mounted now, as the tool itself lists them: $1 is the tool, as the command line
# names it.
_mirelto_devices()
{
    command "$1" --list -O / 2>/dev/null | cut -f"$2" | grep -vx -- - | sort -u
}

_mirelto()
{
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    local IFS=$'\n' name
    COMPREPLY=()
    case $previous in
    -I)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$current"))
        ;;
    -O)
        # The word as the user means it: begun with a quote, or with blanks escaped.
        local prefix=$current quoted=""
        case $prefix in
        \"* | \'*)
            quoted=${prefix:0:1}
            prefix=${prefix:1}
            ;;
        *)
            prefix=$(sed 's/\\\(.\)/\1/g' <<<"$prefix")
            ;;
        esac
        # Inside a quote bash quotes the names itself; otherwise they go in escaped.
        [[ -n $quoted ]] && compopt -o filenames 2>/dev/null
        # With a slash after it, a name is matched as a whole directory name: it
        # picks its own drive alone (MIRELTO-BOARD/ is neither MIRELTO-BOARD1 nor
        # FULL-MIRELTO-BOARD).
        for name in $(_mirelto_drives | sort -u); do
            name+=/
            [[ $name == "$prefix"* ]] || continue
            if [[ -n $quoted ]]; then
                COMPREPLY+=("$name")
            else
                COMPREPLY+=("$(printf '%q' "$name")")
            fi
        done
        ;;
    --serial | --port)
        local field=2
        [[ $previous == --port ]] && field=3
        COMPREPLY=($(compgen -W "$(_mirelto_devices "${COMP_WORDS[0]}" $field)" -- "$current"))
        ;;
    --name | --wait | --verdict | --count)
        # A name of the user's choice, or a number: nothing to offer.
        ;;
    *)
        COMPREPLY=($(compgen -W $'-I\n-O\n--serial\n--port\n--name\n--all\n--each\n--count\n--list\n--json\n--wait\n--verdict\n-h\n--help\n--version' -- "$current"))
        ;;
    esac
}
complete -F _mirelto mirelto
