#!/bin/sh
# Builds the Debian packages with dpkg-buildpackage from a copy of the
# sources (without running the suite again), checks them with lintian,
# unpacks them, checks their files and that each program runs, then
# installs and removes them in a private dpkg root and checks that
# nothing is left behind.
set -u
src=$1
tmp=$(mktemp -d /tmp/orvane-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failed=0 passed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); else echo "FAILED: $1" >&2; failed=$((failed + 1)); fi
}

# The tracked files as they are in the work tree.
mkdir "$tmp/orvane"
if git -C "$src" rev-parse >/dev/null 2>&1; then
	(cd "$src" && git ls-files -z | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
		tar --null -T - -cf -) | tar -xf - -C "$tmp/orvane"
else
	(cd "$src" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$tmp/orvane"
fi
if ! (cd "$tmp/orvane" && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
	dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1); then
	tail -n 40 "$tmp/build.log" >&2
	exit 1
fi
tools=$(ls "$tmp"/orvane-tools_*.deb)
dev=$(ls "$tmp"/libsockio-dev_*.deb)
changes=$(ls "$tmp"/orvane_*.changes)

lintian -E --pedantic --fail-on error,warning "$changes" >"$tmp/lintian.log" 2>&1
check "lintian: no error, no warning ($(grep -c '^[EW]:' "$tmp/lintian.log") found)" "! grep -q '^[EW]:' '$tmp/lintian.log'"
cat "$tmp/lintian.log"

dpkg-deb -x "$tools" "$tmp/root"
dpkg-deb -x "$dev" "$tmp/root"
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
p=$tmp/root/usr
doc=share/doc/orvane-tools
for f in sbin/mxledger sbin/boxfeeder bin/loadmeter bin/hosttally \
	share/man/man8/mxledger.8.gz share/man/man8/boxfeeder.8.gz share/man/man1/loadmeter.1.gz \
	share/man/man1/hosttally.1.gz $doc/delivery.sql $doc/examples/orvane.conf \
	$doc/examples/rsyslog-mxledger.conf $doc/examples/mxledger-tail.service \
	$doc/examples/boxfeeder.service $doc/examples/boxfeeder.timer $doc/examples/boxfeeder-cron \
	$doc/examples/logrotate-mxledger $doc/copyright \
	include/timed_io.h lib/$arch/libsockio.a lib/$arch/sockio/timed_recv.o \
	lib/$arch/sockio/timed_send.o share/man/man3/timed_recv.3.gz share/man/man3/timed_send.3.gz; do
	check "$f in a package" "[ -e '$p/$f' ]"
done
check "nothing under /usr/local" "[ ! -e '$p/local' ]"
check "the examples name /usr/sbin" "grep -q '/usr/sbin/mxledger' '$p/$doc/examples/rsyslog-mxledger.conf' &&
	grep -q '/usr/sbin/boxfeeder' '$p/$doc/examples/boxfeeder.service'"
depends=$(dpkg-deb -f "$tools" Depends)
check "depends on libmariadb3 ($depends)" "echo '$depends' | grep -q libmariadb3"
check "depends on libdotconf0 ($depends)" "echo '$depends' | grep -q libdotconf0"
check "loadmeter -h" "'$p/bin/loadmeter' -h | grep -q 'Usage:'"
check "hosttally on empty input" "'$p/bin/hosttally' </dev/null >/dev/null"
check "boxfeeder without options" "'$p/sbin/boxfeeder' >/dev/null 2>&1; [ \$? -eq 6 ]"
check "mxledger without its configuration" \
	"MXLEDGER_CONFIG=$tmp/none '$p/sbin/mxledger' </dev/null 2>&1 | grep -q 'Error reading config file'"

# Install and remove in a dpkg root of its own: the same files before and after.
r=$tmp/dpkgroot
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/usr/local/sbin" "$r/usr/local/share/man"
touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
(cd "$r" && find . | sort) >"$tmp/before"
dpkg --root="$r" --force-depends --force-not-root --log=/dev/null -i "$tools" "$dev" >"$tmp/dpkg.log" 2>&1
check "dpkg -i into a private root" "[ -x '$r/usr/sbin/mxledger' ] && [ -e '$r/usr/include/timed_io.h' ]"
dpkg --root="$r" --force-not-root --log=/dev/null --purge orvane-tools libsockio-dev >>"$tmp/dpkg.log" 2>&1
(cd "$r" && find . | grep -v '^./var/lib/dpkg' | sort) >"$tmp/after"
grep -v '^./var/lib/dpkg' "$tmp/before" >"$tmp/before.files"
check "dpkg -r leaves the tree as it was" "cmp -s '$tmp/before.files' '$tmp/after' || { cat '$tmp/dpkg.log'; diff '$tmp/before.files' '$tmp/after'; false; }"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
