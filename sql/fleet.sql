-- A fleet of MTAs in one database (or one Galera cluster), read together by
-- one mxledger-web. postfix's queue IDs are unique only within one postfix
-- instance, and mxledger finds its rows by queue ID, so each MTA writes
-- tables of its own; each is made like the one-host tables, with every index
-- that the searches and the trace need (the next hop's queue ID among them).
-- Load delivery.sql, delivery-events.sql, delivery-summary.sql,
-- delivery-hours.sql and delivery-web.sql first, then this file with one
-- block per MTA (here mx1, mx2 and hub). Each host's mxledger names its own
-- four tables in mysql_table_smtp_logs, mysql_table_delivery_events,
-- mysql_table_delivery_summary and mysql_table_delivery_hours; mxledger-web
-- gets one line per MTA:
--   web_mta mx1 delivery_mx1 delivery_events_mx1 delivery_summary_mx1 delivery_hours_mx1
-- An MTA whose table came from sql/several-mtas.sql keeps it, its rows
-- shown as they are; give it the columns and indexes of delivery-web.sql
-- (that file with the table's name in it). Its events, and so its links to
-- the other hops, begin with the new tables.
CREATE TABLE IF NOT EXISTS delivery_mx1 LIKE delivery;
CREATE TABLE IF NOT EXISTS delivery_events_mx1 LIKE delivery_events;
CREATE TABLE IF NOT EXISTS delivery_summary_mx1 LIKE delivery_summary;
CREATE TABLE IF NOT EXISTS delivery_hours_mx1 LIKE delivery_hours;

CREATE TABLE IF NOT EXISTS delivery_mx2 LIKE delivery;
CREATE TABLE IF NOT EXISTS delivery_events_mx2 LIKE delivery_events;
CREATE TABLE IF NOT EXISTS delivery_summary_mx2 LIKE delivery_summary;
CREATE TABLE IF NOT EXISTS delivery_hours_mx2 LIKE delivery_hours;

CREATE TABLE IF NOT EXISTS delivery_hub LIKE delivery;
CREATE TABLE IF NOT EXISTS delivery_events_hub LIKE delivery_events;
CREATE TABLE IF NOT EXISTS delivery_summary_hub LIKE delivery_summary;
CREATE TABLE IF NOT EXISTS delivery_hours_hub LIKE delivery_hours;
