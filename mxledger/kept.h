// Statements kept for a later INSERT. rsyslog reads postfix's chrooted and
// unchrooted log sockets apart, so a message's sender record can come
// before the message-id record that inserts its row. An UPDATE, DELETE or
// event that finds no row is kept here and sent again right after the
// INSERT for its queue ID. Most kept statements never see that INSERT (a
// log read from its middle, a message never queued): they are dropped
// after KEPT_SECONDS, or, oldest first, when KEPT_MAX statements or
// KEPT_BYTES are held. A statement is kept whole (its kind, its queue ID,
// its texts), as it was made: nothing here reads its SQL.
#pragma once

#include <cstddef>
#include <string_view>

#include "ledger.h"

constexpr int KEPT_MAX = 4096;
constexpr double KEPT_SECONDS = 300;
constexpr size_t KEPT_BYTES = 1 << 21;

// A hash of a queue ID, to pass most statements by quickly.
unsigned queue_id_hash(std::string_view queue_id);

// Keeps `s` as of `now` (seconds on any steady clock). Statements for
// NOQUEUE, postfix's name for a message it never queued, are not kept.
// A `sticky` one was kept for what the log says, not for a server's
// answer: forget_kept_since leaves it. A removal (STMT_REMOVAL) is the
// mark of a queue ID that postfix has removed: until the next INSERT for
// it, the ID belongs to no message, and a statement for it is kept for
// that INSERT instead of being sent (short queue IDs are reused).
void keep_statement(const statement &s, double now, bool sticky = false);
// True when the removal mark of `queue_id` is kept.
bool is_removed(std::string_view queue_id, double now);
// The oldest statement kept for `queue_id`, taken out of the list; null
// when there is none. It stays valid until the next keep_statement or
// take_kept. `serial`, when given, gets the number it was kept under.
const statement *take_kept(std::string_view queue_id, double now, unsigned long *serial = nullptr);
// Keeps `s` again as it was kept before a restart: under `serial`, as of
// `time`. Later statements are numbered after it.
void restore_kept(const statement &s, double time, unsigned long serial);
// Calls `fn` for each statement kept since `mark` and still kept, oldest first.
void each_kept_since(unsigned long mark,
        void (*fn)(void *context, const statement *s, unsigned long serial), void *context);
// A mark for forget_kept_since: statements kept after it for a server's
// answer can be forgotten again when the transaction that kept them is
// sent anew.
unsigned long kept_mark();
void forget_kept_since(unsigned long mark);
// How many statements are kept now.
int kept_count(double now);

// The name of a kind as mxledger_kept stores it, and back; false for a
// name that is none.
const char *kind_name(statement_kind kind);
bool kind_of_name(std::string_view name, statement_kind *kind);
