#!/usr/bin/env bash
# Builds the real macOS tool on Linux (cmake/macosCross.sh, cmake/macosToolchain.cmake),
# checks the program and its archive, and shows each check failing on a wrong input.
# Usage: tests/macosBuildCheck.sh [BUILD_DIR]  (default build-macos)
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$project/build-macos}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$project/cmake/macosCross.sh" >/dev/null

# Configures and builds the tool in directory $1 with the remaining CMake arguments,
# into the log $scratch/NAME.log. (Linker flags given here replace the toolchain's,
# so they name lld again.)
build_tool() {
    local directory=$1 log=$scratch/${1##*/}.log
    shift
    cmake -S "$project" -B "$directory" -DCMAKE_TOOLCHAIN_FILE="$project/cmake/macosToolchain.cmake" \
        -DMIRELTO_WERROR=ON "$@" >"$log" 2>&1 && cmake --build "$directory" -j >>"$log" 2>&1
}

# The checks. Each prints why it rejects a program and returns non-zero.
check_executable() {
    local kind minimum
    kind=$(file -b "$1")
    [[ $kind == "Mach-O 64-bit x86_64 executable"* ]] || { echo "not a Mach-O 64-bit x86_64 executable: $kind"; return 1; }
    minimum=$(llvm-objdump-14 --macho --private-headers "$1" | awk '
        /cmd LC_VERSION_MIN_MACOSX/ { inMin = 1 } inMin && $1 == "version" { print $2; exit }
        /cmd LC_BUILD_VERSION/ { inBuild = 1 } inBuild && $1 == "minos" { print $2; exit }')
    [[ $minimum == 10.11 ]] || { echo "minimum macOS is ${minimum:-unknown}, not 10.11"; return 1; }
}
check_imports() {
    local imports
    imports=$(llvm-nm-14 -u "$1")
    grep -qxF '_getfsstat$INODE64' <<<"$imports" || { echo "does not import the 64-bit-inode getfsstat"; return 1; }
    if grep -xE '_(getfsstat|setmntent|getmntent|getmntent_r|endmntent)' <<<"$imports"; then
        echo "imports the 32-bit-inode getfsstat or the Linux listing"
        return 1
    fi
}
check_libraries() {
    local libraries
    libraries=$(llvm-objdump-14 --macho --dylibs-used "$1" | tail -n +2 | awk '{ print $1 }')
    grep -qx /usr/lib/libSystem.B.dylib <<<"$libraries" || { echo "does not load libSystem"; return 1; }
    if grep -vxE '/usr/lib/(libSystem\.B|libc\+\+\.1)\.dylib' <<<"$libraries"; then
        echo "loads more than libSystem and libc++"
        return 1
    fi
}
# Stripped: no symbol of its own left but the one that dyld looks up.
check_stripped() {
    local own
    own=$(llvm-nm-14 --defined-only "$1" | awk '{ print $NF }' | grep -vx __mh_execute_header || true)
    [[ -z $own ]] || { echo "not stripped: $(wc -l <<<"$own") symbols of its own, such as $(head -n 1 <<<"$own")"; return 1; }
}
expect_rejected() {
    local check=$1 program=$2 what=$3 why
    if why=$("$check" "$program"); then
        fail "$check accepts $what"
    fi
    echo "ok: $check rejects $what (${why//$'\n'/ })"
}

echo "-- the macOS tool"
build_tool "$build" || { cat "$scratch/${build##*/}.log"; fail "the macOS tool does not build"; }
for check in check_executable check_imports check_libraries; do
    "$check" "$build/mirelto" || fail "$check"
    echo "ok: $check"
done

echo "-- the archive"
# The strip runs inside CPack, which goes on after it fails: any error fails here.
(cd "$build" && cpack -G TGZ -B "$scratch/archive") >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
if grep -iE 'error|warning' "$scratch/cpack.log"; then
    fail "cpack reported the lines above"
fi
archive=$scratch/archive/mirelto-1.0.0-macos-x86_64.tar.gz
[[ -f $archive ]] || fail "no archive $archive"
contents=$(tar -tzf "$archive" | grep -v '/$' | sed 's|^\./||' | sort)
expected=$(printf '%s\n' bin/mirelto share/man/man1/mirelto.1 share/doc/mirelto/LICENSE \
    share/bash-completion/completions/mirelto share/zsh/site-functions/_mirelto \
    share/fish/vendor_completions.d/mirelto.fish | sort)
[[ $contents == "$expected" ]] || fail "archive holds: $contents"
mkdir "$scratch/usr-local"
tar -xzf "$archive" -C "$scratch/usr-local"
# The archived program is the build's, stripped.
for check in check_executable check_imports check_libraries check_stripped; do
    "$check" "$scratch/usr-local/bin/mirelto" || fail "the archived program: $check"
done
echo "ok: archive $(basename "$archive"), its program stripped ($(stat -c %s "$build/mirelto") bytes built, \
$(stat -c %s "$scratch/usr-local/bin/mirelto") archived)"

echo "-- the checks bite"
expect_rejected check_stripped "$build/mirelto" "the program as built, unstripped"
probes=$project/tests/macosProbes
build_tool "$scratch/newer" -DCMAKE_OSX_DEPLOYMENT_TARGET=10.12 -DMIRELTO_PROBE_SOURCES="$probes/clockGettime.cpp" ||
    { cat "$scratch/newer.log"; fail "the clock_gettime probe does not build even for macOS 10.12"; }
expect_rejected check_executable "$scratch/newer/mirelto" "a program for macOS 10.12"
if [[ -f $project/build/mirelto ]]; then
    expect_rejected check_executable "$project/build/mirelto" "the Linux program"
fi

build_tool "$scratch/inode32" -DCMAKE_CXX_FLAGS=-D_DARWIN_NO_64_BIT_INODE || fail "no 32-bit-inode build"
expect_rejected check_imports "$scratch/inode32/mirelto" "a program with the 32-bit-inode getfsstat"
build_tool "$scratch/mntent" -DMIRELTO_PROBE_SOURCES="$probes/linuxMountTable.cpp" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -Wl,-undefined,dynamic_lookup" || fail "no build with the setmntent probe"
expect_rejected check_imports "$scratch/mntent/mirelto" "a program that imports setmntent"

cat >"$scratch/libz.tbd" <<'TBD'
--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos ]
install-name:    '/usr/lib/libz.1.dylib'
exports:
  - targets:         [ x86_64-macos ]
    symbols:         [ _zlibVersion ]
...
TBD
build_tool "$scratch/zlib" -DMIRELTO_PROBE_SOURCES="$probes/extraLibrary.cpp" \
    -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -L$scratch -lz" || { cat "$scratch/zlib.log"; fail "no build with the zlib probe"; }
expect_rejected check_libraries "$scratch/zlib/mirelto" "a program that loads libz"

# Availability: each probe fails for 10.11, and for no other reason than the
# availability rules (the clock_gettime probe built for 10.12 above).
for probe in clockGettime:10.12:clock_gettime filesystem:10.15:exists; do
    IFS=: read -r name introduced symbol <<<"$probe"
    if build_tool "$scratch/$name" -DMIRELTO_PROBE_SOURCES="$probes/$name.cpp"; then
        fail "the $name probe builds for macOS 10.11"
    fi
    grep -qE "'$symbol' is (only available on macOS $introduced or newer|unavailable: introduced in macOS $introduced)" \
        "$scratch/$name.log" || { cat "$scratch/$name.log"; fail "the $name probe failed for another reason"; }
    echo "ok: the $name probe fails for macOS 10.11: $symbol needs $introduced"
done
echo "ok: macOS build checks"
