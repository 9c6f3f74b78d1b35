# fish completion for mirelto: -I completes file names, -O the names of the
# mounted drives.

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
        # A name that begins another's gets a slash, with which it names its own
        # drive alone (MIRELTO-BOARD/ is not MIRELTO-BOARD1).
        for index in (seq (count $names))
            set -l pick $names[$index]
            for other in $names
                if test "$other" != "$names[$index]"
                    and test (string sub -l (string length -- "$names[$index]") -- "$other") = "$names[$index]"
                    set pick "$names[$index]/"
                    break
                end
            end
            printf '%s\t%s\n' $pick $directories[$index]
        end
    else if test -d /Volumes
        for volume in /Volumes/*
            string split / -- $volume | tail -n 1
        end
    end
end

complete -c mirelto -s I -r -F -d 'the file to copy'
complete -c mirelto -s O -x -a '(__mirelto_drives)' -d "a fragment of the board's mount directory"
