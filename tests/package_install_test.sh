#!/bin/sh
# Installs, upgrades, removes and purges orvane-tools for real, in a
# throwaway copy of this machine: an overlay over / in a mount and PID
# namespace of its own, so that nothing reaches the real system and every
# process started inside ends with it. A private MariaDB server answers on
# the usual socket there; dbconfig-common is answered by preseeding.
#   package_install_test.sh NEW_DEB [PREVIOUS_DEB]
# Needs root (dpkg, mounts); prints one line per failed check and a count.
set -u
case ${1:-} in
--mounted) shift; phase=mounted ;;
--inside) shift; phase=inside ;;
*) phase=outer ;;
esac
here=$(cd "$(dirname "$0")" && pwd)

if [ "$phase" = outer ]; then
	if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
		echo "SKIPPED: installing the package needs root and unshare"
		exit 0
	fi
	dir=$(mktemp -d /tmp/orvane-root.XXXXXX)
	unshare --mount --pid --fork --propagation private sh "$0" --mounted "$dir" "$@"
	status=$?
	rmdir "$dir"
	exit $status
fi

if [ "$phase" = mounted ]; then
	dir=$1 new=$2 previous=${3:-}
	set -e
	mount -t tmpfs tmpfs "$dir"
	mkdir "$dir/upper" "$dir/work" "$dir/root"
	mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
	mount -t proc proc "$dir/root/proc"
	mount --rbind /dev "$dir/root/dev"
	mount -t tmpfs tmpfs "$dir/root/run"
	mount -t tmpfs tmpfs "$dir/root/tmp"
	mkdir "$dir/root/tmp/t"
	cp "$0" "$here/../scripts/private-mariadb" "$new" "$dir/root/tmp/t/"
	prev_name=
	if [ -n "$previous" ]; then
		cp "$previous" "$dir/root/tmp/t/previous.deb"
		prev_name=/tmp/t/previous.deb
	fi
	set +e
	chroot "$dir/root" /bin/sh /tmp/t/package_install_test.sh --inside "/tmp/t/$(basename "$new")" $prev_name
	exit $?
fi

# Inside the throwaway root.
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
new=$1 previous=${2:-}
t=/tmp/t
failed=0 passed=0
check() {
	if eval "$2"; then passed=$((passed + 1)); else echo "FAILED: $1" >&2; failed=$((failed + 1)); fi
}
sql() { mariadb -N -B "$@"; }

# What the system holds, apart from the package system's own records,
# logs and caches (ucf's records, kept in turn, are checked apart):
# compared before the first install and after the purge. Only where a
# package may write: the working folders of whatever else runs on the host
# meanwhile show through the overlay.
listing() {
	find /etc /usr /var -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache \
		-o -path /var/log/apt -o -path /var/log/dpkg.log -o -path /var/log/alternatives.log \
		-o -path /var/lib/ucf -o -path /var/backups -o -path /root \) -prune -o -print | sort
}
listing >$t/before

mkdir $t/db && bash $t/private-mariadb start $t/db >/dev/null || exit 1
mkdir -p /run/mysqld
ln -s $t/db/mysqld.sock /run/mysqld/mysqld.sock

answer() {
	printf '%s\n' 'orvane-tools orvane-tools/dbconfig-install boolean true' \
		'orvane-tools orvane-tools/mysql/app-pass password' \
		'orvane-tools orvane-tools/mysql/admin-pass password' | debconf-set-selections
}
H="Dec  9 10:00:00 mx "
# A message's records, queue ID $1, as postfix logs them.
records() {
	printf '%s\n' "${H}postfix/cleanup[2]: $1: message-id=<$1@mx>" \
		"${H}postfix/qmgr[3]: $1: from=<root@mx>, size=283, nrcpt=1 (queue active)" \
		"${H}postfix/local[4]: $1: to=<root@mx>, relay=local, delay=0.1, delays=0/0/0/0, dsn=2.0.0, status=sent (delivered to mailbox)"
}
# mxledger-web with the configuration written, asked for a search; its page.
web_page() {
	mxledger-web --listen=127.0.0.1:18026 2>$t/web.err &
	web=$!
	for _ in $(seq 50); do grep -q listening $t/web.err 2>/dev/null && break; sleep 0.1; done
	curl -s "http://127.0.0.1:18026/?q=$1"
	kill $web
	wait $web
}

if [ -n "$previous" ]; then
	# The previous version with the database it set up, some mail in it;
	# the upgrade alters its tables (as the administrator), adds the
	# summary of the rows there and mxledger-web's account, and writes
	# both into the configuration.
	answer
	apt-get install -y "$previous" >$t/previous.log 2>&1 || cat $t/previous.log >&2
	records 4F1A2B3C4E | mxledger >/dev/null 2>$t/err.log
	check "the previous version writes a row" \
		"[ \"\$(sql mxledger -e 'SELECT COUNT(*) FROM delivery')\" = 1 ] || { cat $t/err.log >&2; false; }"
	apt-get install -y "$new" >$t/upgrade.log 2>&1
	check "upgrade from the previous version" "[ $? -eq 0 ] || { cat $t/upgrade.log >&2; false; }"
	check "the upgrade adds the summary of the rows there" \
		"[ \"\$(sql mxledger -e 'SELECT outcome FROM delivery_summary')\" = delivered ]"
	check "the upgrade adds the kept statements' columns" \
		"sql mxledger -e 'SELECT kind, queue_id, echo_text, presence_check FROM mxledger_kept'"
	check "the upgraded configuration names the summary, the hours and mxledger-web's account" \
		"grep -qx 'mysql_table_delivery_summary delivery_summary' /etc/orvane.conf &&
		grep -qx 'mysql_table_delivery_hours delivery_hours' /etc/orvane.conf &&
		grep -qx '#retention_days 90' /etc/orvane.conf &&
		grep -Eqx 'web_mysql_pass \"[0-9a-f]{24}\"' /etc/orvane.conf"
	records 4F1A2B3C4F | mxledger >$t/echo.log 2>$t/err.log
	check "the upgraded mxledger writes the row and its summary" \
		"[ \"\$(sql mxledger -e 'SELECT COUNT(*) FROM delivery_summary')\" = 2 ] ||
		{ cat $t/err.log $t/echo.log >&2; false; }"
	check "mxledger-web reads with its own account" \
		"web_page 4F1A2B3C4F | grep -q '4F1A2B3C4F@mx' || { cat $t/web.err >&2; false; }"
	echo 'orvane-tools orvane-tools/purge boolean true' | debconf-set-selections
	apt-get purge -y orvane-tools >>$t/upgrade.log 2>&1
	check "purge after the upgrade" "[ $? -eq 0 ] && [ ! -e /etc/orvane.conf ] || { cat $t/upgrade.log >&2; false; }"
fi

# A first install, the database set up by the package (after a purge of
# the previous one, which dropped its accounts: none is in the way).
answer
apt-get install -y "$new" >$t/install.log 2>&1
check "apt-get install with dbconfig-common answered" "[ $? -eq 0 ] || { cat $t/install.log >&2; false; }"
check "/etc/orvane.conf: root's, mode 600" "[ \"\$(stat -c '%U %a' /etc/orvane.conf)\" = 'root 600' ]"
check "/etc/orvane.conf names the database and a generated password" \
	"grep -qx 'mysql_user \"mxledger\"' /etc/orvane.conf && grep -qx 'mysql_db \"mxledger\"' /etc/orvane.conf &&
	grep -Eqx 'mysql_pass \"[[:alnum:]]{12}\"' /etc/orvane.conf"
check "the six tables" \
	"[ \"\$(sql mxledger -e 'SHOW TABLES' | tr '\n' ' ')\" = 'delivery delivery_events delivery_hours delivery_summary mxledger_kept mxledger_position ' ]"
sql -e "SHOW GRANTS FOR mxledger@localhost; SHOW GRANTS FOR mxledger_web@localhost" |
	sed "s/ IDENTIFIED BY PASSWORD '[^']*'//" >$t/grants
printf '%s\n' 'GRANT USAGE ON *.* TO `mxledger`@`localhost`' \
	'GRANT SELECT, INSERT, UPDATE, DELETE ON `mxledger`.* TO `mxledger`@`localhost`' \
	'GRANT USAGE ON *.* TO `mxledger_web`@`localhost`' \
	'GRANT SELECT ON `mxledger`.* TO `mxledger_web`@`localhost`' >$t/grants.expected
check "the accounts' grants: mxledger's four and mxledger-web's SELECT on the database, nothing else" \
	"cmp -s $t/grants $t/grants.expected || { cat $t/grants >&2; false; }"
records 4F1A2B3C4D | mxledger >$t/echo.log 2>$t/err.log
check "mxledger logs in with the written credentials and writes the row, its event and summary" \
	"[ \"\$(sql mxledger -e 'SELECT msg_id_text, sender_user, bytes, delivery_success, status, reason, outcome
		FROM delivery JOIN delivery_events e ON e.delivery_row = row_id
		JOIN delivery_summary s ON s.delivery_row = row_id' | tr '\t' ' ')\" = '<4F1A2B3C4D@mx> root 283 yes sent delivered to mailbox delivered' ] ||
	{ cat $t/err.log $t/echo.log >&2; false; }"
check "mxledger-web reads with the account the package made, no SQL typed" \
	"web_page 4F1A2B3C4D | grep -q '4F1A2B3C4D@mx' || { cat $t/web.err >&2; false; }"
check "the units installed, none enabled" \
	"[ -f /lib/systemd/system/mxledger-follow.service ] && [ -f /lib/systemd/system/boxfeeder.timer ] &&
	! ls /etc/systemd/system/*.wants 2>/dev/null | grep -q 'mxledger\|boxfeeder'"

# The administrator enables a unit, mxledger writes its echo log, logrotate
# rotates it; then removal with the database dropped, and purge.
systemctl enable mxledger.service >/dev/null 2>&1
check "systemctl enable mxledger.service" "[ -L /etc/systemd/system/multi-user.target.wants/mxledger.service ]"
for f in /var/log/mxledger.log /var/log/mxledger.log.1 /var/log/mxledger.log.2.gz; do echo echo >$f; done
echo 'orvane-tools orvane-tools/purge boolean true' | debconf-set-selections
apt-get remove -y orvane-tools >$t/remove.log 2>&1
check "apt-get remove" "[ $? -eq 0 ] || { cat $t/remove.log >&2; false; }"
check "the database dropped when asked" "[ -z \"\$(sql -e \"SHOW DATABASES LIKE 'mxledger'\")\" ]"
check "no account of the package left" \
	"[ \"\$(sql -e \"SELECT COUNT(*) FROM mysql.user WHERE User IN ('mxledger', 'mxledger_web')\")\" = 0 ]"
apt-get purge -y orvane-tools >$t/purge.log 2>&1
check "apt-get purge" "[ $? -eq 0 ] || { cat $t/purge.log >&2; false; }"
check "debconf forgot the package" "[ -z \"\$(debconf-show orvane-tools 2>/dev/null)\" ]"
check "ucf forgot /etc/orvane.conf" "! grep -qs orvane /var/lib/ucf/hashfile /var/lib/ucf/registry"

# Installed again after the purge: the same setup, no SQL typed.
answer
apt-get install -y "$new" >$t/reinstall.log 2>&1
check "installed again after the purge" "[ $? -eq 0 ] || { cat $t/reinstall.log >&2; false; }"
check "mxledger-web reads again" \
	"records 4F1A2B3C5A | mxledger >/dev/null 2>&1; web_page 4F1A2B3C5A | grep -q '4F1A2B3C5A@mx' ||
	{ cat $t/web.err >&2; false; }"
echo 'orvane-tools orvane-tools/purge boolean true' | debconf-set-selections
apt-get purge -y orvane-tools >$t/purge.log 2>&1
check "apt-get purge, the database dropped" "[ $? -eq 0 ] || { cat $t/purge.log >&2; false; }"
check "no account of the package left after the second purge" \
	"[ \"\$(sql -e \"SELECT COUNT(*) FROM mysql.user WHERE User IN ('mxledger', 'mxledger_web')\")\" = 0 ]"

# dbconfig-common dumps a database to /var/tmp before dropping it, and
# leaves the dump to the administrator.
listing | grep -v '^/var/tmp/orvane-tools\.mxledger\..*\.mysql\.' >$t/after
check "nothing of the package left" "cmp -s $t/before $t/after || { diff $t/before $t/after >&2; false; }"

bash $t/private-mariadb stop $t/db
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
