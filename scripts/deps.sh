# Sourced by scripts/test and scripts/demo: installs the Debian packages that
# the build and the tests need, or, when not root, names them and stops.
need_packages() {
	local missing=()
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "Missing Debian packages: ${missing[*]}" >&2
		echo "Install them with: sudo apt-get install ${missing[*]}" >&2
		exit 1
	fi
	echo "Installing ${missing[*]}" >&2
	export DEBIAN_FRONTEND=noninteractive
	# postfix is only run by the tests, from a folder of their own: the
	# host's own postfix is left unconfigured (and not started).
	echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
	apt-get update -qq >&2 || true
	apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

BUILD_PACKAGES=(g++ cmake make pkg-config libmariadb-dev libdotconf-dev libsystemd-dev zlib1g-dev libgtest-dev mandoc dpkg-dev file
	libcpp-httplib-dev)
# The servers the tests start in folders of their own: MariaDB alone, a
# Galera cluster (galera-4, rsync for its state transfer), a server that
# requires TLS (openssl makes its certificates), and postfix.
SERVER_PACKAGES=(mariadb-server mariadb-client galera-4 rsync openssl postfix systemd-journal-remote)
# mxledger-web's test in a real browser.
BROWSER_PACKAGES=(chromium chromium-driver python3-selenium)
# Static analysis and fuzzing: clang with its runtimes, clang-tidy, cppcheck;
# the package check: debhelper, lintian and systemd's unit checks, and what
# the package needs when it is installed for real (its database setup).
CHECK_PACKAGES=(clang clang-tidy clang-format cppcheck libclang-rt-14-dev debhelper lintian systemd
	dbconfig-mysql ucf curl)

# The build in build/, with any further cmake options given.
build_project() {
	cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
	cmake --build "$ROOT/build" -j"$(nproc)"
}
