#!/usr/bin/env bash
# Checks what a user installs. Usage: installTest.sh CHECK BUILD_DIR SOURCE_DIR
set -euo pipefail
check=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

case $check in
cmake-install)
    cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
    [[ -x $scratch/prefix/bin/mirelto ]] || fail "bin/mirelto not installed"
    [[ -f $scratch/prefix/share/man/man1/mirelto.1 ]] || fail "share/man/man1/mirelto.1 not installed"
    extra=$(cd "$scratch/prefix" && find . -type f ! -path ./bin/mirelto ! -path ./share/man/man1/mirelto.1)
    [[ -z $extra ]] || fail "installed more than the tool and its man page: $extra"
    "$scratch/prefix/bin/mirelto" -x >"$scratch/out" || true
    [[ $(cat "$scratch/out") == "unknown option -x" ]] || fail "the installed tool is not the Linux build"
    ;;
debian-package)
    (cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
    package=$(ls "$scratch"/package/mirelto_*.deb)
    dpkg-deb -c "$package" | awk '{ print $6 }' > "$scratch/contents"
    grep -qx './usr/bin/mirelto' "$scratch/contents" || fail "package lacks /usr/bin/mirelto"
    grep -qx './usr/share/man/man1/mirelto.1' "$scratch/contents" || fail "package lacks the man page"
    ! grep -q 'mirelto-macos' "$scratch/contents" || fail "package carries the stand-in build"
    depends=$(dpkg-deb -f "$package" Depends)
    [[ $depends == *openssh-client* ]] || fail "package does not depend on openssh-client: $depends"
    dpkg-deb -x "$package" "$scratch/root"
    cmp "$scratch/root/usr/bin/mirelto" "$build/mirelto" || fail "packaged program differs from the build"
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
