-- The indexes that mxledger-web's searches and overview need (load
-- delivery.sql and delivery-events.sql first): a date range, a message-id
-- or the start of one, a sender or recipient address, the start of its
-- local part, a domain with its subdomains. Each ends, as every index
-- does, with row_id: a search reads the newest rows of its address or
-- domain first, whatever their number. A domain and its subdomains are
-- found by the domain written backwards ("ten.elpmaxe" begins
-- "ten.elpmaxe.ue"), in virtual columns that the server computes and
-- indexes whole (a domain name has at most 253 characters), so that the
-- index alone answers; mxledger never writes them. time_outcome lets the overview
-- count a month without reading the rows. mxledger needs none of them;
-- each costs it a little on every row (README gives the figures).
ALTER TABLE delivery
  ADD COLUMN IF NOT EXISTS sender_domain_reversed VARCHAR(255)
    AS (LEFT(REVERSE(sender_domain), 255)) VIRTUAL,
  ADD COLUMN IF NOT EXISTS delivery_domain_reversed VARCHAR(255)
    AS (LEFT(REVERSE(delivery_domain), 255)) VIRTUAL;
ALTER TABLE delivery
  DROP INDEX IF EXISTS sender_domain,
  DROP INDEX IF EXISTS recipient_domain,
  ADD INDEX IF NOT EXISTS time_stamp (time_stamp),
  ADD INDEX IF NOT EXISTS time_outcome (time_stamp, delivery_success),
  ADD INDEX IF NOT EXISTS msg_id (msg_id_text(128)),
  ADD INDEX IF NOT EXISTS sender (sender_domain(64), sender_user(64)),
  ADD INDEX IF NOT EXISTS recipient (delivery_domain(64), delivery_user(64)),
  ADD INDEX IF NOT EXISTS sender_user (sender_user(64)),
  ADD INDEX IF NOT EXISTS recipient_user (delivery_user(64)),
  ADD INDEX IF NOT EXISTS sender_domain_reversed (sender_domain_reversed),
  ADD INDEX IF NOT EXISTS recipient_domain_reversed (delivery_domain_reversed);
-- Every recipient of a message, by the domain of its attempts.
ALTER TABLE delivery_events
  ADD COLUMN IF NOT EXISTS recipient_domain_reversed VARCHAR(255)
    AS (LEFT(REVERSE(SUBSTRING_INDEX(recipient, '@', -1)), 255)) VIRTUAL;
ALTER TABLE delivery_events
  ADD INDEX IF NOT EXISTS attempt_domain_reversed (recipient_domain_reversed, delivery_row);
