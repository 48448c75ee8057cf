-- One row per message, when mysql_table_delivery_summary names this table
-- (it needs mysql_table_delivery_events too): the time postfix logged the
-- message's message-id, and the message's outcome as its attempts tell it
-- (delivered, deferred, bounced, expired, not delivered, pending).
-- mxledger writes it in the same transaction as the rows; mxledger-web
-- searches by it. The counted_ columns and recount belong to the hourly
-- counts (delivery-hours.sql): what they hold of the message, and whether
-- it changed since. A message handed on under a new queue ID is "gone"
-- until mxledger has counted it out. Load delivery.sql and
-- delivery-events.sql first; rename the tables to what the configuration
-- names.
CREATE TABLE IF NOT EXISTS delivery_summary (
  delivery_row      BIGINT UNSIGNED NOT NULL,   -- row_id of the message's row
  logged_at         BIGINT NOT NULL,            -- seconds since the epoch, as postfix logged it
  outcome           VARCHAR(16) NOT NULL,
  recount           TINYINT NOT NULL DEFAULT 1, -- changed since the hourly counts took it
  counted_hour      BIGINT NULL,                -- what they hold of it: logged_at DIV 3600,
  counted_outcome   VARCHAR(16) NULL,           -- the outcome,
  counted_sender    VARCHAR(255) NULL,          -- the sender's and the recipient's domains,
  counted_recipient VARCHAR(255) NULL,
  counted_bytes     BIGINT NULL,                -- and the size
  PRIMARY KEY (delivery_row),
  -- A date range (and its counts by outcome), the messages of one outcome,
  -- and those to count anew.
  KEY logged (logged_at, outcome),
  KEY outcome (outcome, delivery_row),
  KEY recount (recount, logged_at)
) DEFAULT CHARSET=utf8mb4;

-- The messages already in the delivery table (a table added to an existing
-- database): the time mxledger wrote each row stands for its log time, and
-- its outcome is worked out from its events as mxledger does it.
INSERT IGNORE INTO delivery_summary (delivery_row, logged_at, outcome)
  SELECT d.row_id, d.time_stamp, COALESCE(
      (SELECT CASE WHEN MAX(e.status = 'bounced') THEN 'bounced'
         WHEN MAX(e.status = 'expired') THEN 'expired'
         WHEN MAX(e.status = 'deferred' AND NOT EXISTS (SELECT 1 FROM delivery_events f
           WHERE f.delivery_row = e.delivery_row AND f.recipient = e.recipient
           AND f.event_id > e.event_id AND f.status <> 'notice')) THEN 'deferred'
         WHEN MAX(e.status = 'sent') THEN 'delivered' END
       FROM delivery_events e WHERE e.delivery_row = d.row_id),
      IF(d.delivery_success = 'no', 'not delivered', 'pending'))
  FROM delivery d;
