#!/usr/bin/env bash
# Builds the Debian package from a built tree with cpack, as the README says, unpacks it into a
# scratch root (dpkg-deb -x), looks at its control data and its files, runs the unpacked
# programs, and has lintian check it: no error may be found.
# Usage: package_test.sh BUILD_DIR VERSION (the project's)
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d /tmp/ombrix-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$work"/out/ombrix_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single ombrix_*.deb was made"
deb=${debs[0]}

# The control data.
[ "$(dpkg-deb -f "$deb" Package)" = ombrix ] || fail "Package is not ombrix"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends does not name libc6"
dpkg-deb -f "$deb" Recommends | grep -qw 'bash-completion' ||
  fail "Recommends does not name bash-completion"
dpkg-deb -f "$deb" Maintainer | grep -q '^Ombrix developers' || fail "Maintainer is not the project"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "no ldconfig trigger"
grep -q '^libombrix-client 1 ombrix' "$work/control/shlibs" || fail "no shlibs entry"

# Every part in its place under the scratch root.
dpkg-deb -x "$deb" "$work/root"
for part in usr/bin/ombrixd usr/bin/ombrix usr/lib/libombrix-client.so.1 \
            usr/lib/libombrix-client.so usr/lib/libombrix-client.a usr/include/ombrix_client.h \
            usr/include/ombrix_client.hpp usr/lib/pkgconfig/ombrix-client.pc \
            usr/lib/cmake/OmbrixClient/OmbrixClientConfig.cmake \
            usr/share/man/man1/ombrix.1.gz usr/share/man/man1/ombrixd.1.gz \
            usr/lib/systemd/user/ombrixd.service usr/share/bash-completion/completions/ombrix \
            usr/share/doc/ombrix/copyright usr/share/doc/ombrix/changelog.gz \
            usr/lib/python3/dist-packages/ombrix/__init__.py; do
  [ -e "$work/root/$part" ] || fail "missing $part"
done
# The licence, in the machine-readable copyright file, is the MIT licence of LICENSE.
copyright="$work/root/usr/share/doc/ombrix/copyright"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no MIT (Expat) licence"
grep -q 'Permission is hereby granted, free of charge' "$copyright" ||
  fail "the copyright file does not hold the licence's text"
# The pkg-config file names /usr itself, as plain paths.
pc_dir="$work/root/usr/lib/pkgconfig"
[ "$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=includedir ombrix-client)" = /usr/include ] ||
  fail "the pkg-config file's includedir is not /usr/include"
libs=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs-only-L --keep-system-libs ombrix-client)
[ "${libs% }" = "-L/usr/lib" ] || fail "the pkg-config file gives $libs, not -L/usr/lib"
grep -qx 'ExecStart=/usr/bin/ombrixd' "$work/root/usr/lib/systemd/user/ombrixd.service" ||
  fail "the unit does not start /usr/bin/ombrixd"
unit="$work/root/usr/lib/systemd/user/ombrixd.service"
# The daemon tells systemd when it serves, so that systemctl --user start waits for that.
grep -qx 'Type=notify' "$unit" || fail "the unit is not of Type=notify"
grep -qx 'NotifyAccess=main' "$unit" || fail "the unit does not take notifications from the daemon"
[ "$("$work/root/usr/bin/ombrixd" --version)" = "ombrixd $version" ] || fail "ombrixd --version"
[ "$("$work/root/usr/bin/ombrix" --version)" = "ombrix $version" ] || fail "ombrix --version"
zcat "$work/root/usr/share/man/man1/ombrixd.1.gz" | grep -qF "Ombrix for OS/2, Version $version" ||
  fail "the manual page does not name version $version"

# The user unit's exposure as systemd judges it, on its scale of 0 to 100 (98 before it was
# hardened, 63 after).
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze security --offline=true --user --threshold=70 \
  "$unit" >"$work/security.log" 2>&1 ||
  { tail -3 "$work/security.log" >&2; fail "the user unit is exposed above 7.0"; }

# The unit as systemd reads it, starting the unpacked daemon: not a word of warning.
mkdir "$work/verify"
sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/verify/ombrixd.service"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --man=no --user \
  "$work/verify/ombrixd.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify refuses the user unit"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify warns"; }

# lintian: warnings are shown, an error fails the test.
lintian --fail-on error "$deb" 2>/dev/null || fail "lintian found an error"
echo "package built, unpacked and checked: $(basename "$deb")"
