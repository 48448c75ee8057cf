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
-- mxledger_position and mxledger_kept, made by delivery.sql, serve every MTA:
-- their rows are per host and source.
