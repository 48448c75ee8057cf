#!/bin/sh
# Builds the Debian package from the build folder, unpacks it into a
# temporary folder, and checks its files, its dependencies and that each
# program in it runs.
set -u
build=$1
tmp=$(mktemp -d /tmp/orvane-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failed=0 passed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); else echo "FAILED: $1" >&2; failed=$((failed + 1)); fi
}
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; exit 1; }
deb=$(ls "$tmp"/out/*.deb | head -n 1)
dpkg-deb -x "$deb" "$tmp/root"
depends=$(dpkg-deb -f "$deb" Depends)
p=$tmp/root/usr/local
for f in sbin/mxledger sbin/boxfeeder bin/loadmeter bin/hosttally include/timed_io.h lib/libsockio.a \
	lib/sockio/timed_recv.o lib/sockio/timed_send.o share/man/man8/mxledger.8 share/man/man8/boxfeeder.8 \
	share/man/man1/loadmeter.1 share/man/man1/hosttally.1 share/man/man3/timed_recv.3 share/man/man3/timed_send.3 \
	share/doc/orvane/delivery.sql share/doc/orvane/examples/orvane.conf \
	share/doc/orvane/examples/rsyslog-mxledger.conf share/doc/orvane/examples/tail-mail-log.sh \
	share/doc/orvane/examples/boxfeeder.service share/doc/orvane/examples/boxfeeder.timer \
	share/doc/orvane/examples/boxfeeder.cron; do
	check "$f in the package" "[ -e '$p/$f' ] || [ -L '$p/$f' ]"
done
check "depends on libmariadb3 ($depends)" "echo '$depends' | grep -q libmariadb3"
check "depends on libdotconf0 ($depends)" "echo '$depends' | grep -q libdotconf0"
check "loadmeter -h" "'$p/bin/loadmeter' -h | grep -q 'Usage:'"
check "hosttally on empty input" "'$p/bin/hosttally' </dev/null >/dev/null"
check "boxfeeder without options" "'$p/sbin/boxfeeder' >/dev/null 2>&1; [ \$? -eq 6 ]"
check "mxledger without its configuration" \
	"MXLEDGER_CONFIG=$tmp/none '$p/sbin/mxledger' </dev/null 2>&1 | grep -q 'Error reading config file'"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
