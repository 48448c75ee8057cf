// Statements kept for a later INSERT. rsyslog reads postfix's chrooted and
// unchrooted log sockets apart, so a message's sender record can come
// before the message-id record that inserts its row. An UPDATE or DELETE
// that finds no row is kept here and sent again right after the INSERT for
// its queue ID. Most kept statements never see that INSERT (a log read from
// its middle, a message never queued): they are dropped after KEPT_SECONDS,
// or, oldest first, when KEPT_MAX statements or KEPT_BYTES are held.
#pragma once

#include <cstddef>
#include <string_view>

constexpr int KEPT_MAX = 4096;
constexpr double KEPT_SECONDS = 300;
constexpr size_t KEPT_BYTES = 1 << 20;

// The queue ID that one of mxledger's statements names, as it stands in the
// text (escaped): the last value of an INSERT, the value that the WHERE
// clause of an UPDATE, DELETE or event compares with delivery_id_text. Empty for
// any other text.
std::string_view statement_queue_id(std::string_view stmt);
// The INSERT of a message's row (its message-id record).
bool is_insert(std::string_view stmt);
// The INSERT ... SELECT of a delivery event, which names its queue ID as an
// UPDATE does, and like one finds no row before the message's INSERT.
bool is_event(std::string_view stmt);
// The mark kept for a queue ID that postfix has removed: until the next
// INSERT for it, the ID belongs to no message, and a statement for it is
// kept for that INSERT instead of being sent (short queue IDs are reused).
// Kept, and stored, as "-- removed delivery_id_text='ID'"; never sent.
bool is_removal_mark(std::string_view stmt);
// Writes the mark for `queue_id` (escaped) into `out`; false when it does not fit.
bool removal_mark(std::string_view queue_id, char *out, size_t size);
// True for postfix's long queue IDs (enable_long_queue_ids): time and
// inode number in letters and digits, with a 'z' between them; never
// given to another message. Short IDs are upper-case hexadecimal, and
// are given again once their message is removed.
bool is_long_queue_id(std::string_view queue_id);
// A hash of a queue ID, to pass most statements by quickly.
unsigned queue_id_hash(std::string_view queue_id);
// True for the sender update without size, which pickup's record yields
// ("UPDATE t SET sender_user='u', sender_domain='d' WHERE ..."). The values
// are cut from single tokens of the record and hold no blank, so the ",
// bytes='" of the update with size cannot hide among them.
bool is_sender_without_size(std::string_view stmt);

// Keeps `stmt` as of `now` (seconds on any steady clock). Statements for
// NOQUEUE, postfix's name for a message it never queued, are not kept.
// A `sticky` one was kept for what the log says, not for a server's
// answer: forget_kept_since leaves it.
void keep_statement(std::string_view stmt, double now, bool sticky = false);
// True when the removal mark of `queue_id` is kept.
bool is_removed(std::string_view queue_id, double now);
// The oldest statement kept for `queue_id`, taken out of the list; null
// when there is none. The text stays valid until the next keep_statement.
// `serial`, when given, gets the number it was kept under.
const char *take_kept(std::string_view queue_id, double now, unsigned long *serial = nullptr);
// Keeps `stmt` again as it was kept before a restart: under `serial`, as of
// `time`. Later statements are numbered after it.
void restore_kept(std::string_view stmt, double time, unsigned long serial);
// Calls `fn` for each statement kept since `mark` and still kept, oldest first.
void each_kept_since(unsigned long mark,
        void (*fn)(void *context, const char *stmt, unsigned long serial), void *context);
// A mark for forget_kept_since: statements kept after it for a server's
// answer can be forgotten again when the transaction that kept them is
// sent anew.
unsigned long kept_mark();
void forget_kept_since(unsigned long mark);
// How many statements are kept now.
int kept_count(double now);
