#!/bin/sh
# Builds the Debian packages with dpkg-buildpackage from a copy of the
# sources (without running the suite again), checks them with lintian,
# unpacks them, checks their files and that each program runs, then
# upgrades from the previous release, installs, removes and purges them
# for real (package_install_test.sh).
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
data=share/orvane-tools
for f in sbin/mxledger sbin/boxfeeder bin/loadmeter bin/hosttally \
	share/man/man8/mxledger.8.gz share/man/man8/boxfeeder.8.gz share/man/man1/loadmeter.1.gz \
	share/man/man1/hosttally.1.gz $data/delivery.sql $data/delivery-events.sql $data/several-mtas.sql $data/orvane.conf \
	$data/delivery-summary.sql $data/delivery-hours.sql $data/upgrade-1.3.0.sql \
	$data/rsyslog-mxledger.conf $data/mxledger.service $data/mxledger-follow.service \
	$data/boxfeeder.service $data/boxfeeder.timer $data/boxfeeder-cron \
	$data/logrotate-mxledger $doc/copyright $doc/README.md.gz \
	sbin/mxledger-web share/man/man8/mxledger-web.8.gz $data/delivery-web.sql \
	../lib/systemd/system/mxledger.service ../lib/systemd/system/mxledger-follow.service \
	../lib/systemd/system/mxledger-web.service \
	../lib/systemd/system/boxfeeder.service ../lib/systemd/system/boxfeeder.timer \
	share/dbconfig-common/data/orvane-tools/install-dbadmin/mysql \
	share/dbconfig-common/data/orvane-tools/upgrade-dbadmin/mysql/$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) \
	include/timed_io.h lib/$arch/libsockio.a lib/$arch/sockio/timed_recv.o \
	lib/$arch/sockio/timed_send.o share/man/man3/timed_recv.3.gz share/man/man3/timed_send.3.gz; do
	check "$f in a package" "[ -e '$p/$f' ]"
done
check "nothing under /usr/local" "[ ! -e '$p/local' ]"
check "the setup files name /usr/sbin" "grep -q '/usr/sbin/mxledger' '$p/$data/rsyslog-mxledger.conf' &&
	grep -q '/usr/sbin/boxfeeder' '$p/$data/boxfeeder.service'"
check "/etc/logrotate.d/orvane-tools: a conffile" \
	"[ -f '$tmp/root/etc/logrotate.d/orvane-tools' ] &&
	dpkg-deb -I '$tools' conffiles | grep -qx /etc/logrotate.d/orvane-tools"
check "/etc/orvane.conf: no conffile (ucf keeps it)" \
	"[ ! -e '$tmp/root/etc/orvane.conf' ] && ! dpkg-deb -I '$tools' conffiles | grep -q orvane.conf"

# Every shipped unit, with its programs found in the unpacked package:
# systemd's own check (the man pages they name are checked above, in the
# package), and a sandbox no weaker than exposure 2.0.
if command -v systemd-analyze >/dev/null; then
	mkdir "$tmp/units"
	units="mxledger.service mxledger-follow.service mxledger-web.service boxfeeder.service"
	for u in $units boxfeeder.timer; do
		sed "s|/usr/sbin/|$p/sbin/|g" "$tmp/root/lib/systemd/system/$u" >"$tmp/units/$u"
	done
	check "systemd-analyze verify on every unit" \
		"(cd '$tmp/units' && systemd-analyze verify --man=no $units boxfeeder.timer)"
	for u in $units; do
		exposure=$(systemd-analyze security --offline=yes "$tmp/units/$u" 2>&1 |
			sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
		check "$u: exposure ${exposure:-unknown} <= 2.0" \
			"[ -n '$exposure' ] && awk 'BEGIN { exit !($exposure <= 2.0) }'"
	done
fi
depends=$(dpkg-deb -f "$tools" Depends)
check "depends on libmariadb3 ($depends)" "echo '$depends' | grep -q libmariadb3"
check "depends on libdotconf0 ($depends)" "echo '$depends' | grep -q libdotconf0"
check "depends on libcpp-httplib0.11 ($depends)" "echo '$depends' | grep -q libcpp-httplib"
check "depends on libsystemd0 and zlib1g ($depends)" "echo '$depends' | grep -q libsystemd0 && echo '$depends' | grep -q zlib1g"
check "loadmeter -h" "'$p/bin/loadmeter' -h | grep -q 'Usage:'"
check "hosttally on empty input" "'$p/bin/hosttally' </dev/null >/dev/null"
check "boxfeeder without options" "'$p/sbin/boxfeeder' >/dev/null 2>&1; [ \$? -eq 6 ]"
check "mxledger without its configuration, its arguments ignored" \
	"MXLEDGER_CONFIG=$tmp/none '$p/sbin/mxledger' --version -h x </dev/null 2>&1 | grep -q 'Error reading config file'"

# The previous release, built from the tree just before the commit that
# put the current version at the top of the changelog, and the upgrade
# from it; then a first install, a removal and a purge (as root, in a
# throwaway copy of this machine).
current=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
bump=$(git -C "$src" log --format=%H -S"orvane ($current)" -- debian/changelog 2>/dev/null | tail -n 1)
previous=
if [ -n "$bump" ] && git -C "$src" cat-file -e "$bump^" 2>/dev/null; then
	mkdir -p "$tmp/previous/orvane"
	git -C "$src" archive "$bump^" | tar -xf - -C "$tmp/previous/orvane"
	if (cd "$tmp/previous/orvane" && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
		dpkg-buildpackage -us -uc -b >"$tmp/previous.log" 2>&1); then
		previous=$(ls "$tmp"/previous/orvane-tools_*.deb)
	else
		tail -n 40 "$tmp/previous.log" >&2
	fi
	check "the previous release builds" "[ -n '$previous' ]"
else
	echo "SKIPPED: the upgrade from the previous release (no history before version $current)"
fi
sh "$src/tests/package_install_test.sh" "$tools" $previous
check "install, upgrade, removal and purge (the lines above)" "[ $? -eq 0 ]"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
