#!/usr/bin/env bash
# Measures a release build of mirelto against the commands it is weighed with, in
# one run and inside a private mount namespace:
#   lookup: a run that finds no board, with 100, 1,000 and 10,000 mounted file
#           systems, against `cat /proc/mounts` and `findmnt -rn -o TARGET`;
#   found:  a run that finds its board among 10,000 mounts and copies 64 KiB onto
#           it, against the least that such a run can do (bench/foundFloor.cpp:
#           one pass over the table with the C library's reader, scp, sync -f);
#   copy:   a 16 MiB image onto a tmpfs, against the same copy by scp alone; and
#           4 MiB onto ext2 on a disk-backed loop device, against scp then sync -f,
#           with and without a terminal;
#   waiting: with --wait, the time from a drive's mount to the copying line, and
#           the CPU time that waiting costs;
#   memory: peak resident size of a run, against `cat /proc/mounts`;
#   boards: --all onto 3 and 8 slow emulated boards (the tests' FUSE board, at
#           1 MiB a second each), against one, and the largest process's peak
#           resident size;
#   line:   --each onto 8 slow emulated boards plugged in 0.2 s apart, the time
#           from the last plug to the last outcome against a single run onto one
#           board, and the peak resident size over a batch of 100 tmpfs boards
#           against a batch of 10.
# Prints a Markdown table of medians and ratios.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${MIRELTO_BENCH_INSIDE:-} != 1 ]]; then
    need=()
    command -v hyperfine >/dev/null || need+=(hyperfine)
    [[ -x /usr/bin/time ]] || need+=(time)
    command -v findmnt >/dev/null || need+=(util-linux)
    command -v script >/dev/null || need+=(bsdutils)
    if ((${#need[@]})); then
        if [[ $(id -u) -ne 0 ]]; then
            echo "bench: please install ${need[*]} (Debian packages)" >&2
            exit 1
        fi
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
    fi
    cmake -S "$project" -B "$project/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$project/build-bench" --target mirelto -j >/dev/null
    c++ -O2 -o "$project/build-bench/foundFloor" "$project/bench/foundFloor.cpp"
    c++ -O2 -I/usr/include/fuse3 -o "$project/build-bench/emulatedBoard" "$project/tests/emulatedBoard/emulatedBoard.cpp" \
        -lfuse3
    # Root gets a mount namespace of its own; anyone else a user namespace as well.
    namespace=(unshare --mount)
    [[ $(id -u) -eq 0 ]] || namespace=(unshare --map-root-user --mount)
    MIRELTO_BENCH_INSIDE=1 exec "${namespace[@]}" "$0" "$@"
fi

mount --make-rprivate /
tool=$project/build-bench/mirelto
scratch=$(mktemp -d /tmp/mirelto-bench-XXXXXX)
# A mount point of its own, so that one umount -l takes every drive under it at once.
mount --bind "$scratch" "$scratch"
board_pids=()
# The drives go before the board programs that serve them.
trap 'umount -l "$scratch" 2>/dev/null || true; kill "${board_pids[@]}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/media/BOARD" "$scratch/disks" "$scratch/media/FOUND-BOARD"

# Median seconds of each command, in the order given; commands run without a shell.
medians() {
    hyperfine --shell=none --style none --ignore-failure --warmup 5 --min-runs 60 --export-csv "$scratch/times.csv" "$@" >/dev/null
    awk -F, 'NR > 1 { print $4 }' "$scratch/times.csv"
}
# The middle one of three figures.
middle() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
milliseconds() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Median peak resident size in KiB over 15 runs.
peak_kib() {
    for _ in $(seq 15); do
        { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

echo "| measurement | mirelto | against | ratio | goal |"
echo "|---|---|---|---|---|"

# Copy: 16 MiB onto a tmpfs drive, through mirelto and by scp alone.
mount -t tmpfs -o size=64m bench-board "$scratch/media/BOARD"
head -c $((16 << 20)) /dev/urandom > "$scratch/app.bin"
# Compared commands take turns over three rounds, so that a drift of the machine's
# state weighs on all alike; each one's figure is the middle of its three medians.
with_tool="$tool -I $scratch/app.bin -O $scratch/media/BOARD"
scp_alone="scp -- $scratch/app.bin $scratch/media/BOARD"
mapfile -t rounds < <(medians "$with_tool" "$scp_alone" "$with_tool" "$scp_alone" "$with_tool" "$scp_alone")
copy=("$(middle "${rounds[0]}" "${rounds[2]}" "${rounds[4]}")" "$(middle "${rounds[1]}" "${rounds[3]}" "${rounds[5]}")")
echo "| copy 16 MiB onto tmpfs | $(milliseconds "${copy[0]}") | scp alone $(milliseconds "${copy[1]}") | $(ratio "${copy[0]}" "${copy[1]}") | ≤ 1.05 |"
umount "$scratch/media/BOARD"

# Copy onto a drive whose write-out costs something: ext2 on a loop device over a
# file on this machine's disk, against scp then sync -f of the drive, each run
# through a shell; and the same on a terminal (script(1)), where the tool shows how
# much has reached the board.
disk_image=$project/build-bench/board.img
truncate -s 128m "$disk_image" && mkfs.ext2 -q -F "$disk_image"
# A loop device of its own (mount -o loop would look at every other one on the host);
# detached at once, it goes when the drive is unmounted.
loop=$(losetup --find --show "$disk_image")
mkdir -p "$scratch/media/DISK-BOARD" && mount "$loop" "$scratch/media/DISK-BOARD" && losetup -d "$loop"
head -c $((4 << 20)) /dev/urandom > "$scratch/disk-app.bin"
tool_disk="$tool -I $scratch/disk-app.bin -O $scratch/media/DISK-BOARD"
scp_sync="scp -- $scratch/disk-app.bin $scratch/media/DISK-BOARD/ && sync -f $scratch/media/DISK-BOARD"
for terminal in "" "on a terminal"; do
    if [[ -n $terminal ]]; then
        run_tool="script -qec '$tool_disk' /dev/null" run_scp="script -qec '$scp_sync' /dev/null"
    else
        run_tool="sh -c '$tool_disk'" run_scp="sh -c '$scp_sync'"
    fi
    mapfile -t rounds < <(medians "$run_tool" "$run_scp" "$run_tool" "$run_scp" "$run_tool" "$run_scp")
    disk=("$(middle "${rounds[0]}" "${rounds[2]}" "${rounds[4]}")" "$(middle "${rounds[1]}" "${rounds[3]}" "${rounds[5]}")")
    echo "| copy 4 MiB onto ext2 on a disk-backed loop device${terminal:+, $terminal} | $(milliseconds "${disk[0]}") | scp then sync -f $(milliseconds "${disk[1]}") | $(ratio "${disk[0]}" "${disk[1]}") | within the noise |"
done
umount "$scratch/media/DISK-BOARD"
rm -f "$disk_image"

# Waiting for the drive: the time from a drive's mount to the tool's copying line
# (the median of 20), and the CPU time that 2 seconds of waiting cost.
mkdir -p "$scratch/media/WAIT-BOARD"
head -c 4096 /dev/urandom > "$scratch/wait-app.bin"
wakeups=()
for attempt in $(seq 20); do
    { "$tool" -I "$scratch/wait-app.bin" -O WAIT-BOARD --wait 10 | { read -r _; echo "$EPOCHREALTIME"; } >"$scratch/arrived"; } &
    sleep 0.2
    mounted_at=$EPOCHREALTIME
    mount -t tmpfs -o size=1m wait-board "$scratch/media/WAIT-BOARD"
    wait
    wakeups+=("$(awk -v a="$(cat "$scratch/arrived")" -v m="$mounted_at" 'BEGIN { printf "%.6f", a - m }')")
    umount "$scratch/media/WAIT-BOARD"
done
wakeup=$(printf '%s\n' "${wakeups[@]}" | sort -g | sed -n 10p)
echo "| waiting: from the drive's mount to the copying line | $(milliseconds "$wakeup") | | | a few ms |"
# The run ends with 255 (nothing found): the time is what matters here.
cpu=$({ /usr/bin/time -f '%U %S' "$tool" -I "$scratch/wait-app.bin" -O NO-SUCH-BOARD --wait 2 || true; } 2>&1 >/dev/null |
      tail -n 1)
echo "| waiting: CPU time of 2 s of waiting | $(awk -v u="${cpu% *}" -v s="${cpu#* }" 'BEGIN { printf "%.0f ms", (u + s) * 1000 }') | | | close to none |"

# Many boards at once: --all onto N slow emulated boards against one. Each board is
# an ext2 drive on a loop device over the board program's disk, as in the tests.
head -c $((256 << 10)) /dev/urandom > "$scratch/boards-app.bin"
add_board() {
    local directory=$1 store
    store=$(mktemp -d "$scratch/store-XXXXXX")
    mkdir -p "$store/fuse" "$directory"
    truncate -s 8m "$store/filesystem" && mkfs.ext2 -q -F -b 4096 "$store/filesystem"
    "$project/build-bench/emulatedBoard" "$store/filesystem" "$scratch/boards-app.bin" never "$store/report" \
        $((1 << 20)) "$store/fuse" -o fsname=mirelto-board >"$store/log" 2>&1 &
    board_pids+=($!)
    while [[ ! -e $store/fuse/disk ]]; do sleep 0.02; done
    local loop
    loop=$(losetup --find --show "$store/fuse/disk")
    mount -t ext2 "$loop" "$directory" && losetup -d "$loop"
    echo 64 >"/sys/block/${loop##*/}/queue/max_sectors_kb"
}
for count in 1 3 8; do
    for board in $(seq 0 $((count - 1))); do
        add_board "$scratch/hub$count/BOARD${board#0}"
    done
done
one_board="$tool -I $scratch/boards-app.bin -O $scratch/hub1/BOARD --all"
for count in 3 8; do
    # Not the first board's whole directory, which would name that board alone.
    several="$tool -I $scratch/boards-app.bin -O hub$count/BOARD --all"
    mapfile -t rounds < <(hyperfine --shell=none --style none --ignore-failure --warmup 1 --min-runs 10 \
        --export-csv "$scratch/times.csv" "$several" "$one_board" "$several" "$one_board" "$several" "$one_board" \
        >/dev/null; awk -F, 'NR > 1 { print $4 }' "$scratch/times.csv")
    boards=("$(middle "${rounds[0]}" "${rounds[2]}" "${rounds[4]}")" "$(middle "${rounds[1]}" "${rounds[3]}" "${rounds[5]}")")
    echo "| --all, $count slow boards | $(milliseconds "${boards[0]}") | one board $(milliseconds "${boards[1]}") | $(ratio "${boards[0]}" "${boards[1]}") | close to 1 |"
done
several_kib=$(peak_kib "$tool" -I "$scratch/boards-app.bin" -O hub8/BOARD --all)
one_kib=$(peak_kib "$tool" -I "$scratch/boards-app.bin" -O "$scratch/hub1/BOARD" --all)
echo "| peak resident size of the largest process, --all, 8 boards | $several_kib KiB | one board $one_kib KiB | $(ratio "$several_kib" "$one_kib") | |"
# A line of boards: --each onto 8 slow emulated boards plugged in 0.2 s apart
# (each moved to its mount directory whole, as a hub brings them up), the time
# from the last plug to the last board's outcome, against a single run onto one
# board (the median of 5 of each); and the tool's peak resident size over a batch
# of 100 tmpfs boards plugged in one after another, against a batch of 10.
mkdir -p "$scratch/line" "$scratch/line-out"
for board in $(seq 0 7); do
    add_board "$scratch/line-out/$board"
    mkdir -p "$scratch/line/BOARD${board#0}"
done
after_last=()
single=()
for round in $(seq 5); do
    start=$EPOCHREALTIME
    "$tool" -I "$scratch/boards-app.bin" -O "$scratch/hub1/BOARD" >/dev/null
    single+=("$(awk -v a="$EPOCHREALTIME" -v s="$start" 'BEGIN { printf "%.6f", a - s }')")
    # Not the whole directory of the first board, which would name it alone.
    { "$tool" -I "$scratch/boards-app.bin" -O line/BOARD --each --count 8 |
        while IFS= read -r line; do if [[ $line == *": flashed" ]]; then echo "$EPOCHREALTIME"; fi; done \
            >"$scratch/outcomes"; } &
    line_run=$!
    sleep 0.3
    for board in $(seq 0 7); do
        mount --move "$scratch/line-out/$board" "$scratch/line/BOARD${board#0}"
        last_plug=$EPOCHREALTIME
        ((board == 7)) || sleep 0.2
    done
    wait "$line_run"
    [[ $(wc -l <"$scratch/outcomes") -eq 8 ]] || echo "bench: --each did not flash 8 boards" >&2
    after_last+=("$(awk -v a="$(tail -n 1 "$scratch/outcomes")" -v p="$last_plug" 'BEGIN { printf "%.6f", a - p }')")
    for board in $(seq 0 7); do
        mount --move "$scratch/line/BOARD${board#0}" "$scratch/line-out/$board"
    done
done
median5() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
line_after=$(median5 "${after_last[@]}")
line_single=$(median5 "${single[@]}")
echo "| --each, 8 slow boards plugged 0.2 s apart: from the last plug to the last outcome | $(milliseconds "$line_after") | one board $(milliseconds "$line_single") | $(ratio "$line_after" "$line_single") | close to 1 |"
umount -l "$scratch"/line-out/* 2>/dev/null || true
# Peak resident size of the largest process over a batch: the boards come while
# the tool runs, each a tmpfs of its own.
batch_kib() {
    local count=$1 peak
    mkdir -p "$scratch/batch$count"
    { sleep 0.3; for board in $(seq "$count"); do
        mkdir -p "$scratch/batch$count/BOARD-$board"
        mount -t tmpfs -o size=1m "batch$board" "$scratch/batch$count/BOARD-$board"
        sleep 0.01
    done; } &
    local plugging=$!
    peak=$({ /usr/bin/time -f %M "$tool" -I "$scratch/wait-app.bin" -O "$scratch/batch$count/BOARD-" --each \
        --count "$count" 2>&1 >/dev/null; } | tail -n 1)
    wait "$plugging"
    umount "$scratch/batch$count"/BOARD-*
    echo "$peak"
}
few_kib=$(batch_kib 10)
many_kib=$(batch_kib 100)
echo "| peak resident size of the largest process, --each, a batch of 100 tmpfs boards | $many_kib KiB | a batch of 10 $few_kib KiB | $(ratio "$many_kib" "$few_kib") | no growth with the batch |"
for count in 1 3 8; do
    umount -l "$scratch"/hub$count/BOARD* 2>/dev/null || true
done
kill "${board_pids[@]}" 2>/dev/null || true

# The board that the found runs copy onto, among whatever is mounted later.
mount -t tmpfs -o size=8m found-board "$scratch/media/FOUND-BOARD"
head -c $((64 << 10)) /dev/urandom > "$scratch/found-app.bin"
mounted=$(wc -l < /proc/mounts)
for target in 100 1000 10000; do
    while ((mounted < target)); do
        mkdir -p "$scratch/disks/$mounted"
        mount -t tmpfs -o size=1m "disk$mounted" "$scratch/disks/$mounted"
        mounted=$((mounted + 1))
    done
    no_board="$tool -I $scratch/app.bin -O NO-SUCH-BOARD"
    mapfile -t rounds < <(medians "$no_board" "cat /proc/mounts" "findmnt -rn -o TARGET" \
        "$no_board" "cat /proc/mounts" "findmnt -rn -o TARGET" \
        "$no_board" "cat /proc/mounts" "findmnt -rn -o TARGET")
    lookup=("$(middle "${rounds[0]}" "${rounds[3]}" "${rounds[6]}")"
            "$(middle "${rounds[1]}" "${rounds[4]}" "${rounds[7]}")"
            "$(middle "${rounds[2]}" "${rounds[5]}" "${rounds[8]}")")
    goal=""
    [[ $target -eq 10000 ]] && goal="≤ 1.10 × cat"
    echo "| lookup, $target mounts | $(milliseconds "${lookup[0]}") | cat $(milliseconds "${lookup[1]}") | $(ratio "${lookup[0]}" "${lookup[1]}") | $goal |"
    echo "| | | findmnt $(milliseconds "${lookup[2]}") | $(ratio "${lookup[0]}" "${lookup[2]}") | well under 1 |"
done

found_tool="$tool -I $scratch/found-app.bin -O FOUND-BOARD"
found_floor="$project/build-bench/foundFloor $scratch/found-app.bin FOUND-BOARD"
mapfile -t rounds < <(medians "$found_tool" "$found_floor" "$found_tool" "$found_floor" "$found_tool" "$found_floor")
found=("$(middle "${rounds[0]}" "${rounds[2]}" "${rounds[4]}")" "$(middle "${rounds[1]}" "${rounds[3]}" "${rounds[5]}")")
echo "| found run, 64 KiB, $mounted mounts | $(milliseconds "${found[0]}") | one pass, scp, sync -f $(milliseconds "${found[1]}") | $(ratio "${found[0]}" "${found[1]}") | ≤ 1.05 |"

tool_kib=$(peak_kib "$tool" -I "$scratch/app.bin" -O NO-SUCH-BOARD)
cat_kib=$(peak_kib cat /proc/mounts)
echo "| peak resident size, $mounted mounts | $tool_kib KiB | cat $cat_kib KiB | $(ratio "$tool_kib" "$cat_kib") | ≤ 1.10 |"


echo
echo "Machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r), $(date -u +%Y-%m-%d)"
