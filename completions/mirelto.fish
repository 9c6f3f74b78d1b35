# fish completion for mirelto: -I completes file names, -O the names of the
# mounted drives.

# Linux: the last part of each mount directory under /media, /run/media and /mnt,
# from the mount table (where the kernel writes blank, tab, newline and backslash
# as \040, \011, \012 and \134). macOS: the volumes in /Volumes.
function __mirelto_drives
    if test -r /proc/self/mounts
        while read -l -d ' ' source directory rest
            string match -q -r '^/(media|run/media|mnt)/' -- $directory; or continue
            set -l name (string split / -- $directory)[-1]
            set name (string replace -a '\\040' ' ' -- $name)
            set name (string replace -a '\\011' \t -- $name)
            set name (string replace -a '\\012' \n -- $name | string collect)
            string replace -a '\\134' '\\' -- $name
        end </proc/self/mounts
    else if test -d /Volumes
        for volume in /Volumes/*
            string split / -- $volume | tail -n 1
        end
    end
end

complete -c mirelto -s I -r -F -d 'the file to copy'
complete -c mirelto -s O -x -a '(__mirelto_drives)' -d "a fragment of the board's mount directory"
