#!/bin/sh
# Builds mirelto and shows it at work without a board: a scratch drive named like
# a board's is mounted in a private mount namespace, a sample image is flashed onto
# it, and what landed is compared with the image.
set -eu
cd "$(dirname "$0")"
cmake -S . -B build >/dev/null
# The tool and what installing it needs; the tests are built by the test command.
cmake --build build --target mirelto manPage -j >/dev/null

scratch=$(mktemp -d /tmp/mirelto-demo-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/media/MIRELTO-BOARD"
head -c 65536 /dev/urandom > "$scratch/app.bin"

# Root gets a mount namespace of its own; anyone else a user namespace as well.
if [ "$(id -u)" -eq 0 ]; then namespace="unshare --mount"; else namespace="unshare --map-root-user --mount"; fi
$namespace sh -eu -c '
    scratch=$1
    mount --make-rprivate /
    mount -t tmpfs -o size=16m demo-board "$scratch/media/MIRELTO-BOARD"
    echo "$ mirelto -I $scratch/app.bin -O MIRELTO-BOARD"
    status=0
    ./build/mirelto -I "$scratch/app.bin" -O MIRELTO-BOARD || status=$?
    echo "exit status: $status"
    echo "on the drive:"
    ls -l "$scratch/media/MIRELTO-BOARD"
    cmp "$scratch/app.bin" "$scratch/media/MIRELTO-BOARD/app.bin" && echo "app.bin on the drive is identical to the image"
' demo "$scratch"
