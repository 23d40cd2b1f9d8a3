#!/usr/bin/env bash
# The installed board as a user meets it: `cmake --install` into a clean
# DESTDIR, and the Debian package CPack makes, unpacked into a clean
# directory; each tree is run from there, away from the source and the build.
#   install_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/run"
work=$(cd "$work" && pwd)

fail() { echo "install test: $*" >&2; exit 1; }

# Everything a user relies on in an installed tree under PREFIX.
check_tree() {
    local prefix=$1 what=$2
    local sim="$prefix/bin/norvale-sim"
    [ -x "$sim" ] || fail "$what: no $sim"
    local version help
    version=$("$sim" --version)
    grep -Eq '^norvale-sim [0-9]+\.[0-9]+\.[0-9]+ \(source revision [^)]+\)$' <<<"$version" ||
        fail "$what: --version says: $version"
    help=$("$sim" --help)
    grep -q '^Usage: norvale-sim \[OPTIONS\] IMAGE.elf' <<<"$help" || fail "$what: --help has no usage line"
    local man="$prefix/share/man/man1/norvale-sim.1"
    [ -f "$man" ] || fail "$what: no man page"
    grep -q 'EXIT STATUS' <<<"$(MANWIDTH=80 man -l "$man" 2>/dev/null)" || fail "$what: the man page does not render"
    local comp="$prefix/share/bash-completion/completions/norvale-sim"
    [ -f "$comp" ] || fail "$what: no bash completion"
    local offered
    offered=$(bash -c 'source "$1"; COMP_WORDS=(norvale-sim --secon); COMP_CWORD=1; _norvale_sim; echo "${COMPREPLY[*]}"' _ "$comp")
    [ "$offered" = "--seconds" ] || fail "$what: bash completes --secon to \"$offered\""
    [ -f "$prefix/share/zsh/vendor-completions/_norvale-sim" ] || fail "$what: no zsh completion"
    [ -f "$prefix/share/doc/norvale/README.md" ] || fail "$what: no README"
    [ -f "$prefix/share/doc/norvale/docs/scenario.md" ] || fail "$what: no docs"
    local fw="$prefix/share/norvale/firmware"
    for f in norvale.elf norvale.bin norvale.hex selftest.elf; do
        [ -f "$fw/$f" ] || fail "$what: no firmware file $f"
    done
    # A run of the installed image, from a directory of its own.
    (cd "$work/run" &&
        "$sim" --expect-text testtest --expect-line "value=232500 1235000" --timeout 2 "$fw/norvale.elf" \
            >console.txt 2>err.txt) || fail "$what: the installed image does not run: $(cat "$work/run/err.txt")"
    grep -q '^norvale-sim: end: ' "$work/run/err.txt" || fail "$what: no end line: $(cat "$work/run/err.txt")"
    (cd "$work/run" && "$sim" --semihosting --seconds 30 "$fw/selftest.elf" >/dev/null 2>err.txt) ||
        fail "$what: the installed self-test fails: $(cat "$work/run/err.txt")"
    (cd "$work/run" &&
        "$sim" --scenario "$prefix/share/norvale/scenarios/flight.json" --seconds 1 "$fw/norvale.elf" \
            >/dev/null 2>err.txt) || fail "$what: an installed scenario does not run: $(cat "$work/run/err.txt")"
}

# 1. The install rules, into a clean DESTDIR.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >/dev/null
check_tree "$work/destdir/usr" "cmake --install"

# 2. The Debian package: its dependencies are Debian's runtime packages.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
deb=$(ls "$work"/package/norvale_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for p in libunicorn2 libelf1 libdw1 libcapstone4 libc6; do
    grep -q "\b$p\b" <<<"$depends" || fail "package: Depends lacks $p: $depends"
done
grep -q -- '-dev\b' <<<"$depends" && fail "package: Depends names a development package: $depends"
dpkg-deb -x "$deb" "$work/unpacked"
check_tree "$work/unpacked/usr" "package"
echo "install test: install tree and package $(basename "$deb") run from a clean prefix"
