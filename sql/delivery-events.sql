-- Every delivery attempt, when mysql_table_delivery_events names this
-- table: one row per recipient record of postfix (sent, deferred, bounced),
-- per expiry of a message, and per bounce notice to its sender, with the
-- reason postfix gave. Load delivery.sql first; rename the table to what
-- the configuration names.
CREATE TABLE IF NOT EXISTS delivery_events (
  event_id     BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  delivery_row BIGINT UNSIGNED NOT NULL,       -- row_id of the message's row in the delivery table
  queue_id     VARCHAR(1024) NOT NULL,
  record_hash  BIGINT UNSIGNED NOT NULL,       -- of the whole log record: tells a record sent twice
  log_time     VARCHAR(64) NOT NULL,           -- the record's time stamp, as logged
  recipient    VARCHAR(1024) NOT NULL,         -- empty for an expiry or a notice
  orig_to      VARCHAR(1024) NOT NULL,
  relay        VARCHAR(1024) NOT NULL,
  delay        VARCHAR(32) NOT NULL,           -- seconds, as logged
  dsn          VARCHAR(32) NOT NULL,
  status       VARCHAR(32) NOT NULL,           -- sent, deferred, bounced, expired, or notice
  reason       TEXT NOT NULL,                  -- what postfix said, its parentheses taken off
  next_queue_id VARCHAR(64) NOT NULL DEFAULT '', -- "queued as ID" of a sent attempt: the next postfix's
  PRIMARY KEY (event_id),
  -- A record sent again (its commit lost on the way) is found, not doubled.
  UNIQUE KEY record (queue_id(64), record_hash),
  -- A message's attempts, and the messages of an address, newest first.
  KEY delivery_row (delivery_row),
  KEY recipient (recipient(64), delivery_row),
  -- The attempt that handed a message to the postfix that gave it this ID.
  KEY next_queue_id (next_queue_id)
) DEFAULT CHARSET=utf8mb4;
