# bash completion for mirelto: -I completes file names, -O the names of the
# mounted drives.

# The name of each mounted drive, one a line. Linux: the last part of each mount
# directory under /media, /run/media and /mnt, from the mount table (where the
# kernel writes blank, tab, newline and backslash as \040, \011, \012 and \134).
# macOS: the volumes in /Volumes.
_mirelto_drives()
{
    if [[ -r /proc/self/mounts ]]; then
        local source directory rest name
        while IFS=' ' read -r source directory rest; do
            case $directory in
            /media/* | /run/media/* | /mnt/*)
                name=${directory##*/}
                name=${name//\\040/ }
                name=${name//\\011/$'\t'}
                name=${name//\\012/$'\n'}
                printf '%s\n' "${name//\\134/\\}"
                ;;
            esac
        done </proc/self/mounts
    elif [[ -d /Volumes ]]; then
        local volume
        for volume in /Volumes/*; do
            [[ -e $volume ]] && printf '%s\n' "${volume##*/}"
        done
    fi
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
        for name in $(_mirelto_drives | sort -u); do
            [[ $name == "$current"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
        done
        ;;
    *)
        COMPREPLY=($(compgen -W $'-I\n-O' -- "$current"))
        ;;
    esac
}
complete -F _mirelto mirelto
