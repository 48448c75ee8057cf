-- Upgrades a database made for mxledger 1.2 (sql/delivery.sql of that
-- version) to 1.3: the statements kept for a later INSERT carry their
-- kind, queue ID and texts in columns of their own (rows that 1.2 wrote
-- keep their text alone, and 1.3 reads them as such), the delivery
-- table is indexed by time for retention_days, and an attempt keeps the
-- next hop's queue ID. Run it as a user that may alter the tables, before
-- mxledger 1.3 starts.
ALTER TABLE mxledger_kept
  ADD COLUMN IF NOT EXISTS kind VARCHAR(16) NULL AFTER kept_at,
  ADD COLUMN IF NOT EXISTS queue_id VARCHAR(1024) NULL AFTER kind,
  ADD COLUMN IF NOT EXISTS echo_text TEXT NULL AFTER statement,
  ADD COLUMN IF NOT EXISTS presence_check TEXT NULL AFTER echo_text;
ALTER TABLE delivery
  ADD INDEX IF NOT EXISTS time_stamp (time_stamp);
-- An attempt that handed the message to another postfix keeps the queue
-- ID it got there (mxledger 1.3 writes it where the column is).
ALTER TABLE IF EXISTS delivery_events
  ADD COLUMN IF NOT EXISTS next_queue_id VARCHAR(64) NOT NULL DEFAULT '' AFTER reason,
  ADD INDEX IF NOT EXISTS next_queue_id (next_queue_id);
-- The domains written backwards, for mxledger-web's searches by domain,
-- are made anew by delivery-web.sql (run it next): the development builds
-- between 1.2 and 1.3 kept them in wider columns indexed by a prefix,
-- which the searches cannot read alone.
ALTER TABLE delivery
  DROP INDEX IF EXISTS sender_domain_reversed,
  DROP INDEX IF EXISTS recipient_domain_reversed,
  DROP COLUMN IF EXISTS sender_domain_reversed,
  DROP COLUMN IF EXISTS delivery_domain_reversed;
ALTER TABLE IF EXISTS delivery_events
  DROP INDEX IF EXISTS recipient_domain_reversed,
  DROP COLUMN IF EXISTS recipient_domain_reversed;
