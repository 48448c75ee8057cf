-- The indexes that mxledger-web's searches and overview need on the
-- delivery table (load delivery.sql and delivery-events.sql first): a
-- date range, a message-id, a sender or recipient address or domain. Each
-- ends, as every index does, with row_id: a search reads the newest rows
-- of its address or domain first, whatever their number. time_outcome
-- lets the overview count a month without reading the rows. mxledger needs
-- none of them; each costs it a little on every row.
ALTER TABLE delivery
  ADD INDEX IF NOT EXISTS time_stamp (time_stamp),
  ADD INDEX IF NOT EXISTS time_outcome (time_stamp, delivery_success),
  ADD INDEX IF NOT EXISTS msg_id (msg_id_text(128)),
  ADD INDEX IF NOT EXISTS sender (sender_domain(64), sender_user(64)),
  ADD INDEX IF NOT EXISTS recipient (delivery_domain(64), delivery_user(64)),
  ADD INDEX IF NOT EXISTS sender_domain (sender_domain(64)),
  ADD INDEX IF NOT EXISTS recipient_domain (delivery_domain(64));
