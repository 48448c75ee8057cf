# Writes a postfix log of n messages in today's layout (client, message-id,
# sender, recipient and removal records each), with as many lines of other
# programs between them.
BEGIN {
	srand(1);
	for (i = 0; i < n; i++) {
		q = sprintf("4Pb%06dQz%04d", i, i % 9973);
		t = sprintf("Mar 14 %02d:%02d:%02d helga", int(i / 3600) % 24, int(i / 60) % 60, i % 60);
		printf "%s postfix/smtpd[1201]: %s: client=mail%d.example.net[192.0.2.%d]\n", t, q, i % 500, i % 250
		printf "%s dovecot: imap-login: Login: user=<u%d>, method=PLAIN, rip=198.51.100.%d\n", t, i % 900, i % 250
		printf "%s postfix/cleanup[1202]: %s: message-id=<%d.%d@mail%d.example.net>\n", t, q, i, int(rand() * 1e6), i % 500
		printf "%s amavis[1203]: (01203-%d) Passed CLEAN {RelayedInbound}, <s%d@example.net>\n", t, i, i % 700
		printf "%s postfix/qmgr[1204]: %s: from=<s%d@example.net>, size=%d, nrcpt=1 (queue active)\n", t, q, i % 700, 1000 + int(rand() * 90000)
		printf "%s sshd[1205]: Accepted publickey for admin from 203.0.113.%d port %d ssh2\n", t, i % 250, 30000 + i % 30000
		printf "%s postfix/smtp[1206]: %s: to=<r%d@example.org>, relay=mx.example.org[203.0.113.5]:25, delay=0.%d, delays=0.1/0/0.2/0.3, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as 4Q%06d)\n", t, q, i % 800, i % 10, i
		printf "%s postfix/qmgr[1204]: %s: removed\n", t, q
		printf "%s CRON[1207]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)\n", t
	}
}
