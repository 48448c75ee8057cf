-- Several MTAs writing to one database (or one Galera cluster): postfix's
-- queue IDs are unique only within one postfix instance, and every statement
-- of mxledger finds its row by queue ID, so each MTA gets a table of its own
-- (its mysql_table_smtp_logs), and reports read a view over all of them.
-- Here two MTAs, mx1 and mx2; load delivery.sql first, then this file.
CREATE TABLE IF NOT EXISTS delivery_mx1 LIKE delivery;
CREATE TABLE IF NOT EXISTS delivery_mx2 LIKE delivery;
CREATE OR REPLACE VIEW delivery_all AS
  SELECT 'mx1' AS mta, d.* FROM delivery_mx1 d
  UNION ALL
  SELECT 'mx2' AS mta, d.* FROM delivery_mx2 d;
-- The position table of delivery.sql serves every MTA: its rows are per host
-- and source. Two MTAs that read on one host need sources of their own.
CREATE TABLE IF NOT EXISTS mxledger_position (
  host     VARCHAR(255) NOT NULL,
  source   VARCHAR(1024) NOT NULL,
  position VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (host, source(255))
) DEFAULT CHARSET=utf8mb4;
