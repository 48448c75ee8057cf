#!/bin/sh
# Follow the mail log across rotations and feed it to mxledger; the echo goes
# to its own log. The mail log must be written in the traditional layout:
# in /etc/rsyslog.conf, for example,
#   mail.* action(type="omfile" file="/var/log/mail.log"
#                 template="RSYSLOG_TraditionalFileFormat")
# On a host that logs to the journal only:
#   journalctl -f -o short -u postfix | mxledger >>/var/log/mxledger.log
exec tail -n 0 -F /var/log/mail.log | /usr/local/sbin/mxledger >>/var/log/mxledger.log
