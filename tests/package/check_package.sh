#!/usr/bin/env bash
# Builds the Debian package from the binary the tests built and checks what people get:
# the files, the maintainer scripts and lintian's verdict.
# Usage: check_package.sh BINARY WORKDIR
set -euo pipefail
binary=$1
work=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"

deb=$("$here/scripts/package" --binary "$binary" --out "$work")
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(basename "$deb")" = "ferrovane_$("$binary" version)_amd64.deb" ] || fail "package name $deb"

info=$(dpkg-deb --info "$deb")
echo "$info"
# systemd names the process it started as the service in SYSTEMD_EXEC_PID from version 248 on;
# without it the service can't tell that it is the service.
for want in "Package: ferrovane" "Architecture: amd64" "Version: $("$binary" version)" "adduser" "libsystemd0" \
    "systemd (>= 248)" " postinst " " prerm " " postrm "; do
    grep -qF -- "$want" <<<"$info" || fail "dpkg-deb --info lacks '$want'"
done

contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for want in "-rwxr-xr-x root/root .* ./opt/ferrovane/ferrovane$" \
    "-rw-r--r-- root/root .* ./lib/systemd/system/ferrovane.service$" \
    "lrwxrwxrwx root/root .* ./usr/bin/ferrovane -> /opt/ferrovane/ferrovane$" \
    "./usr/share/doc/ferrovane/copyright$" "./usr/share/doc/ferrovane/changelog.gz$"; do
    grep -qE -- "$want" <<<"$contents" || fail "dpkg-deb --contents lacks '$want'"
done
! grep -q "var/lib/ferrovane" <<<"$contents" || fail "the package must not ship the data folder"

# The unit in the package is the one `ferrovane install` writes.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/ferrovane.service | cmp - "$here/packaging/ferrovane.service" ||
    fail "the packaged unit differs from packaging/ferrovane.service"

# Purge alone deletes the data folder; removal stops the service.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postrm | grep -q 'purge' || fail "postrm without purge"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./prerm | grep -q 'stop ferrovane.service' || fail "prerm does not stop"

lintian --fail-on error --tag-display-limit 0 "$deb"
echo "package ok: $deb"
