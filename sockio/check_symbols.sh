#!/bin/sh
# Each object defines exactly its one function and needs nothing beyond
# select, read or write, errno's accessor and the stack protector.
status=0
for obj in "$@"; do
	fn=$(basename "$obj" .o)
	defined=$(nm -g --defined-only "$obj" | awk '{ print $2, $3 }')
	if [ "$defined" != "T $fn" ]; then
		echo "$obj defines: $defined" >&2
		status=1
	fi
	io=read
	[ "$fn" = timed_send ] && io=write
	for sym in $(nm -u "$obj" | awk '{ print $2 }'); do
		case $sym in
		select | "$io" | __errno_location | __stack_chk_fail) ;;
		*) echo "$obj needs $sym" >&2; status=1 ;;
		esac
	done
done
[ $status -eq 0 ] && echo "$# passed, 0 failed"
exit $status
