#!/usr/bin/env bash
# Checks what a user installs. Usage: installTest.sh CHECK BUILD_DIR SOURCE_DIR
set -euo pipefail
check=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the tool installs besides the program, relative to the prefix.
installed_files="bin/mirelto
share/bash-completion/completions/mirelto
share/doc/mirelto/copyright
share/fish/vendor_completions.d/mirelto.fish
share/man/man1/mirelto.1.gz
share/zsh/site-functions/_mirelto"

# Lists the regular files under $1, relative to it, sorted.
files_under() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }

# Fails unless the ELF program $1 is hardened as distributions expect, and needs
# nothing but the C library.
check_hardening() {
    local program=$1 dynamic headers symbols needed
    headers=$(readelf -lW "$program")
    dynamic=$(readelf -dW "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q 'Elf file type is DYN' <<<"$headers" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$program is not PIE"
    grep -q GNU_RELRO <<<"$headers" || fail "$program has no RELRO segment"
    grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$program binds lazily (no BIND_NOW)"
    grep -qE ' __[a-z]+_chk' <<<"$symbols" || fail "$program calls no fortified functions"
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
    needed=$(awk '/NEEDED/ { print $NF }' <<<"$dynamic")
    [[ $needed == "[libc.so.6]" ]] || fail "$program needs more than the C library: $needed"
}

# Fails on lintian's errors and warnings for the package $1; notes (I:) and the
# remark on running as root do not.
check_lintian() {
    local report
    report=$(lintian --fail-on error,warning "$1" 2>&1) || fail "lintian: $report"
    grep -E '^(E|W):' <<<"$report" && fail "lintian: $report"
    return 0
}

case $check in
cmake-install)
    # The install as README gives it: the program stripped, as in the packages.
    grep -qxF 'sudo cmake --install build --strip' "$source/README.md" ||
        fail "README no longer gives the install that this check makes"
    DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr --strip >/dev/null
    readelf -SW "$scratch/root/usr/bin/mirelto" | grep -q '\.symtab' && fail "the installed program is not stripped"
    actual=$(files_under "$scratch/root/usr")
    [[ $actual == "$installed_files" ]] || fail "cmake --install put down:
$actual"
    [[ -x $scratch/root/usr/bin/mirelto ]] || fail "bin/mirelto is not executable"
    "$scratch/root/usr/bin/mirelto" -x >"$scratch/out" || true
    [[ $(cat "$scratch/out") == "unknown option -x" ]] || fail "the installed tool is not the Linux build"
    grep -q '^License: MIT' "$scratch/root/usr/share/doc/mirelto/copyright" || fail "copyright names no MIT licence"
    ;;
hardening)
    check_hardening "$build/mirelto"
    ;;
debian-package)
    (cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
    package=$(ls "$scratch"/package/mirelto_*.deb)
    dpkg-deb -x "$package" "$scratch/root"
    expected=$(sed 's|^share/zsh/site-functions/|share/zsh/vendor-completions/|' <<<"$installed_files"
               echo share/doc/mirelto/changelog.gz)
    [[ $(files_under "$scratch/root/usr") == "$(sort <<<"$expected")" ]] ||
        fail "the package holds: $(files_under "$scratch/root/usr")"
    depends=$(dpkg-deb -f "$package" Depends)
    [[ $depends == *openssh-client* ]] || fail "package does not depend on openssh-client: $depends"
    readelf -SW "$scratch/root/usr/bin/mirelto" | grep -q '\.symtab' && fail "the packaged program is not stripped"
    check_hardening "$scratch/root/usr/bin/mirelto"
    # The maintainer is the one the tree was configured with, by default the project.
    maintainer=$(sed -n 's/^MIRELTO_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
    [[ -n $maintainer && $(dpkg-deb -f "$package" Maintainer) == "$maintainer" ]] ||
        fail "the package's maintainer is $(dpkg-deb -f "$package" Maintainer), not $maintainer"
    check_lintian "$package"
    # A distributor names itself when it configures; a value that is no "Name
    # <address>" is refused there.
    tree=$scratch/distributor
    cmake -S "$source" -B "$tree" -DBUILD_TESTING=OFF -DMIRELTO_MAINTAINER="Ana Distributor <ana@distributor.example>" \
        >"$scratch/configured" 2>&1 || fail "configure: $(cat "$scratch/configured")"
    cmake --build "$tree" --target mirelto manPage -j >"$scratch/built" 2>&1 || fail "build: $(cat "$scratch/built")"
    (cd "$tree" && cpack -G DEB -B "$scratch/distributed" >/dev/null)
    package=$(ls "$scratch"/distributed/mirelto_*.deb)
    [[ $(dpkg-deb -f "$package" Maintainer) == "Ana Distributor <ana@distributor.example>" ]] ||
        fail "the distributor's package names $(dpkg-deb -f "$package" Maintainer)"
    check_lintian "$package"
    if cmake -S "$source" -B "$scratch/refused" -DBUILD_TESTING=OFF -DMIRELTO_MAINTAINER=ana >"$scratch/refusal" 2>&1; then
        fail "a maintainer without an address was taken"
    fi
    grep -q 'MIRELTO_MAINTAINER is "ana", not "Name <address>"' "$scratch/refusal" ||
        fail "a maintainer without an address: $(cat "$scratch/refusal")"
    ;;
rpm-package)
    (cd "$build" && cpack -G RPM -B "$scratch/package" >/dev/null)
    package=$(ls "$scratch"/package/mirelto-*.rpm)
    requires=$(rpm -qp --requires "$package" 2>/dev/null)
    grep -qx openssh-clients <<<"$requires" || fail "package does not require openssh-clients: $requires"
    listing=$(rpm -qp --list "$package" 2>/dev/null | grep -v '^/usr/lib/.build-id')
    for file in $installed_files; do
        grep -qx "/usr/$file" <<<"$listing" || fail "package lacks /usr/$file"
    done
    grep -qx /usr/share/licenses/mirelto/LICENSE <<<"$(rpm -qp --licensefiles "$package" 2>/dev/null)" ||
        fail "package carries no licence file"
    info=$(rpm -qp --info "$package" 2>/dev/null)
    grep -q '^License *: MIT' <<<"$info" || fail "package names no MIT licence: $info"
    grep -q 'mount directory' <<<"$info" || fail "package has no description: $info"
    ;;
uninstall)
    # Two installs into prefixes that already have empty bin and share/man, as a
    # fresh /usr/local does: the uninstall of one removes exactly what it put down
    # and the tool's own folder, and leaves the other install and every folder.
    for prefix in first second; do
        mkdir -p "$scratch/$prefix/bin" "$scratch/$prefix/share/man"
        cmake --install "$build" --prefix "$scratch/$prefix" >/dev/null
    done
    folders_before=$(cd "$scratch/first" && find . -type d | grep -v '^./share/doc/mirelto$' | sort)
    cmake -D PREFIX="$scratch/first" -P "$source/packaging/uninstall.cmake" >/dev/null
    [[ -z $(files_under "$scratch/first") ]] || fail "the uninstall left: $(files_under "$scratch/first")"
    [[ ! -e $scratch/first/share/doc/mirelto ]] || fail "the uninstall left share/doc/mirelto"
    folders_after=$(cd "$scratch/first" && find . -type d | sort)
    [[ $folders_after == "$folders_before" ]] || fail "the uninstall removed folders: $(comm -23 <(echo "$folders_before") <(echo "$folders_after"))"
    expected=$(printf '%s\n' $installed_files share/doc/mirelto/installed-files | sort)
    [[ $(files_under "$scratch/second") == "$expected" ]] || fail "the other install holds: $(files_under "$scratch/second")"
    # An uninstall where nothing was installed says so and removes nothing.
    if cmake -D PREFIX="$scratch/first" -P "$source/packaging/uninstall.cmake" >"$scratch/again" 2>&1; then
        fail "a second uninstall claims to have done something"
    fi
    grep -q 'no install of mirelto' "$scratch/again" || fail "a second uninstall says: $(cat "$scratch/again")"
    ;;
without-googletest)
    # A tree configured without GoogleTest fails its test run with a test that says
    # what to install.
    cmake -S "$source" -B "$scratch/tree" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configured" 2>&1 ||
        fail "configure: $(cat "$scratch/configured")"
    if (cd "$scratch/tree" && ctest --output-on-failure -R googletest-missing) >"$scratch/tested" 2>&1; then
        fail "the test run passed without GoogleTest"
    fi
    grep -q 'install it (on Debian: sudo apt-get install libgtest-dev)' "$scratch/tested" ||
        fail "the failing test says: $(cat "$scratch/tested")"
    ;;
man-page)
    warnings=$(MANWIDTH=80 man --warnings -l "$source/man/mirelto.1" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man page warnings: $warnings"
    MANWIDTH=80 man -l "$source/man/mirelto.1" 2>/dev/null | grep -q 'scp(1)' || fail "man page does not render"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "ok: $check"
