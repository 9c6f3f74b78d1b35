# fish completion for mirelto: -I completes file names, -O the names of the
# mounted drives, --serial and --port the serial numbers and ports of
# their USB devices; --name takes the copy's name, --wait and --verdict seconds,
# --count a number of boards; --all, --each, --list and --json take nothing.

# Linux: the last part of each mount directory where desktops and users mount
# drives (/mnt/NAME, /media/NAME, /media/USER/NAME, /run/media/USER/NAME), each
# described by its mount directory, from the mount table (where the kernel writes
# blank, tab, newline and backslash as \040, \011, \012 and \134). macOS: the
# volumes in /Volumes.
function __mirelto_drives
    if test -r /proc/self/mounts
        set -l names
        set -l directories
        while read -l -d ' ' source directory rest
            string match -q -r '^/(mnt/[^/]+|media/[^/]+(/[^/]+)?|run/media/[^/]+/[^/]+)$' -- $directory; or continue
            set directory (string replace -a '\\040' ' ' -- $directory)
            set directory (string replace -a '\\011' \t -- $directory)
            set directory (string replace -a '\\012' \n -- $directory | string collect)
            set directory (string replace -a '\\134' '\\' -- $directory)
            set -a names (string split / -- $directory)[-1]
            set -a directories $directory
        end </proc/self/mounts
        # With a slash after it, a name is matched as a whole directory name: it
        # picks its own drive alone (MIRELTO-BOARD/ is neither MIRELTO-BOARD1 nor
        # FULL-MIRELTO-BOARD).
        for index in (seq (count $names))
            printf '%s/\t%s\n' $names[$index] $directories[$index]
        end
    else if test -d /Volumes
        for volume in /Volumes/*
            printf '%s/\n' (string split / -- $volume)[-1]
        end
    end
end

# The serial numbers (field 2) or ports (field 3) of the USB devices of the drives
# mounted now, as the tool itself lists them.
function __mirelto_devices
    set -l tool (commandline -opc)[1]
    command $tool --list -O / 2>/dev/null | cut -f$argv[1] | string match -v -- - | sort -u
end

complete -c mirelto -s I -r -F -d 'the file to copy'
complete -c mirelto -s O -x -a '(__mirelto_drives)' -d "a fragment of the board's mount directory"
complete -c mirelto -s h -l help -d 'show the help'
complete -c mirelto -l version -d 'show the version'
complete -c mirelto -l serial -x -a '(__mirelto_devices 2)' -d 'only the drive whose USB device has this serial number'
complete -c mirelto -l port -x -a '(__mirelto_devices 3)' -d 'only the drive whose USB device is at this port'
complete -c mirelto -l name -x -d "the copy's file name on the board"
complete -c mirelto -l all -d 'flash every board whose directory matches'
complete -c mirelto -l each -d 'flash each matching board once, as it is plugged in'
complete -c mirelto -l count -x -d 'with --each: end once N boards are done'
complete -c mirelto -l list -d 'print every mount directory that matches'
complete -c mirelto -l json -d 'write each outcome as a JSON line on standard output'
complete -c mirelto -l wait -x -d 'wait up to SECONDS for the drive to be mounted'
complete -c mirelto -l verdict -x -d "wait up to SECONDS for the board's own report"
