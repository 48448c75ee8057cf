-- One row per message, when mysql_table_delivery_summary names this table
-- (it needs mysql_table_delivery_events too): the time postfix logged the
-- message's message-id, and the message's outcome as its attempts tell it
-- (delivered, deferred, bounced, expired, not delivered, pending).
-- mxledger writes it in the same transaction as the rows; mxledger-web
-- searches by it. A delivery row that goes (a message handed on under a
-- new queue ID) takes its summary with it. Load delivery.sql and
-- delivery-events.sql first; rename the tables to what the configuration
-- names.
CREATE TABLE IF NOT EXISTS delivery_summary (
  delivery_row BIGINT UNSIGNED NOT NULL,        -- row_id of the message's row
  logged_at    BIGINT NOT NULL,                 -- seconds since the epoch, as postfix logged it
  outcome      VARCHAR(16) NOT NULL,
  PRIMARY KEY (delivery_row),
  -- A date range (and its counts by outcome), and the messages of one outcome.
  KEY logged (logged_at, outcome),
  KEY outcome (outcome, delivery_row),
  CONSTRAINT delivery_summary_row FOREIGN KEY (delivery_row) REFERENCES delivery (row_id)
    ON DELETE CASCADE
) DEFAULT CHARSET=utf8mb4;
