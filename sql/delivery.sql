-- The delivery table that mxledger keeps up to date: one row per queued
-- message. mxledger writes every value as a quoted string; the columns below
-- take what a 1023-byte log record can hold. Rename the table to whatever
-- mysql_table_smtp_logs names in the configuration.
CREATE TABLE IF NOT EXISTS delivery (
  row_id           BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  time_stamp       BIGINT NOT NULL DEFAULT 0,   -- seconds since the epoch when the row was inserted
  msg_id_text      VARCHAR(1024) NOT NULL DEFAULT '',
  delivery_id_text VARCHAR(1024) NOT NULL DEFAULT '',
  sender_user      VARCHAR(1024) NULL,
  sender_domain    VARCHAR(1024) NULL,
  bytes            VARCHAR(1024) NULL,           -- the size text of the log, as logged
  delivery_user    VARCHAR(1024) NULL,
  delivery_domain  VARCHAR(1024) NULL,
  delivery_success VARCHAR(3) NULL,              -- 'yes' or 'no'
  newmsg_id        VARCHAR(1024) NULL,
  PRIMARY KEY (row_id),
  -- Every statement finds its rows by the queue ID; retention_days, the
  -- oldest ones by the time.
  KEY delivery_id (delivery_id_text(64)),
  KEY time_stamp (time_stamp)
) DEFAULT CHARSET=utf8mb4;

-- Where mxledger --journal and --follow have read up to: one row per host and
-- source, written in the same transaction as the rows of the records before
-- it, so that a restart goes on exactly after them. mxledger looks for it in
-- the delivery table's database, under this name.
CREATE TABLE IF NOT EXISTS mxledger_position (
  host     VARCHAR(255) NOT NULL,               -- the host name of the reading mxledger
  source   VARCHAR(1024) NOT NULL,              -- 'journal', 'journal:DIR' or 'file:PATH'
  position VARCHAR(1024) NOT NULL DEFAULT '',   -- the journal cursor, or identity:offset
  PRIMARY KEY (host, source(255))
) DEFAULT CHARSET=utf8mb4;

-- Statements that mxledger --journal and --follow keep for a later INSERT
-- (records out of order), written with the rows so that a restart keeps them.
CREATE TABLE IF NOT EXISTS mxledger_kept (
  host           VARCHAR(255) NOT NULL,
  source         VARCHAR(1024) NOT NULL,
  serial         BIGINT UNSIGNED NOT NULL,
  kept_at        BIGINT NOT NULL,              -- seconds since the epoch
  kind           VARCHAR(16) NULL,             -- update, handover, event or removal
  queue_id       VARCHAR(1024) NULL,           -- the queue ID it names, escaped
  statement      TEXT NOT NULL,                -- as the server gets it ('' for a removal)
  echo_text      TEXT NULL,                    -- as mxledger's echo showed it, where that differs
  presence_check TEXT NULL,                    -- an event's: finds its row after a lost commit
  PRIMARY KEY (host, source(255), serial)
) DEFAULT CHARSET=utf8mb4;
