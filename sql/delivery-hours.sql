-- Counts per hour, when mysql_table_delivery_hours names this table (it
-- needs mysql_table_delivery_summary too), so that mxledger-web's overview
-- reads a few thousand rows for a month however much mail it holds: the
-- messages that postfix logged in each hour (hour = seconds since the
-- epoch DIV 3600), by outcome, with their bytes (side 'm'); and the same
-- per local day (hour = the hour the day begins, in mxledger's time zone)
-- and sender domain (side 's') or recipient domain (side 'r'), for the
-- day's top lists. mxledger keeps it: a message counts once its summary has
-- settled, and again (its old part taken out) whenever it changes, in one
-- transaction with the flag that says so; retention takes its rows out with
-- them. Load delivery-summary.sql first; rename the table to what the
-- configuration names.
CREATE TABLE IF NOT EXISTS delivery_hours (
  side       CHAR(1) NOT NULL,                  -- m, s or r
  hour       BIGINT NOT NULL,
  domain     VARCHAR(255) NOT NULL DEFAULT '',  -- '' for side m
  messages   BIGINT NOT NULL DEFAULT 0,
  delivered  BIGINT NOT NULL DEFAULT 0,
  deferred   BIGINT NOT NULL DEFAULT 0,
  bounced    BIGINT NOT NULL DEFAULT 0,
  expired    BIGINT NOT NULL DEFAULT 0,
  refused    BIGINT NOT NULL DEFAULT 0,         -- not delivered, without an attempt
  pending    BIGINT NOT NULL DEFAULT 0,
  bytes      BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (side, hour, domain)
) DEFAULT CHARSET=utf8mb4;
