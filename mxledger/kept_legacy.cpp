// Rows of mxledger_kept written by mxledger 1.2, which kept a statement as
// its text alone (a removal as "-- removed delivery_id_text='ID'"). Such
// a row is read back once, at the first start after the upgrade: its kind,
// queue ID, server text and check are worked out from the text as 1.2 did
// when it sent it. Nothing else reads a statement's text.
#include "kept_legacy.h"

#include <cstdio>
#include <string_view>

namespace {

bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix)
{
	return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view REMOVED = "-- removed delivery_id_text='";

// "INSERT INTO t (delivery_row, ...": a table name holds no blank.
bool is_event(std::string_view stmt)
{
	if (!starts_with(stmt, "INSERT INTO "))
		return false;
	size_t blank = stmt.find(' ', 12);
	return blank != std::string_view::npos &&
	        starts_with(stmt.substr(blank), " (delivery_row, queue_id, record_hash, ");
}

// The value that the last " delivery_id_text='" compares with: a queue
// ID is one token of the log record and holds no blank, so that is
// mxledger's own, whatever the values before it hold.
std::string_view where_queue_id(std::string_view stmt)
{
	constexpr std::string_view where = " delivery_id_text='";
	size_t at = stmt.rfind(where);
	if (at == std::string_view::npos)
		return {};
	size_t end = ends_with(stmt, "';") ? stmt.size() - 2 : stmt.size() - 1;
	if (end < at + where.size() || stmt[end] != '\'')
		return {};
	return stmt.substr(at + where.size(), end - (at + where.size()));
}

// Pickup's sender update, "UPDATE t SET sender_user='u', sender_domain='d'
// WHERE ...", sent as "SET sender_user=IF(bytes IS NULL, 'u', sender_user),
// ..." so that it never replaces the queue manager's sender.
bool guard_sender(std::string_view s, char *out, size_t size)
{
	constexpr std::string_view user = " SET sender_user='", domain = "', sender_domain='",
	                           where = "' WHERE ";
	if (!starts_with(s, "UPDATE ") || s.find(", bytes='") != std::string_view::npos)
		return false;
	size_t u = s.find(user), d = s.find(domain), w = s.find(where);
	if (u == s.npos || d == s.npos || w == s.npos || !(u < d && d < w))
		return false;
	std::string_view head = s.substr(0, u), uv = s.substr(u + user.size(), d - u - user.size()),
	                 dv = s.substr(d + domain.size(), w - d - domain.size()),
	                 rest = s.substr(w + 1);
	int n = snprintf(out, size,
	        "%.*s SET sender_user=IF(bytes IS NULL, '%.*s', sender_user), "
	        "sender_domain=IF(bytes IS NULL, '%.*s', sender_domain)%.*s",
	        int(head.size()), head.data(), int(uv.size()), uv.data(), int(dv.size()), dv.data(),
	        int(rest.size()), rest.data());
	return n > 0 && size_t(n) < size;
}

// "INSERT INTO t (delivery_row, ...) SELECT row_id, 'Q', HASH, ..." is
// known by "SELECT 1 FROM t WHERE queue_id='Q' AND record_hash=HASH".
bool event_check(std::string_view event, std::string_view id, char *check, size_t size)
{
	constexpr std::string_view select = ") SELECT row_id, '";
	size_t at = event.find(select);
	if (at == std::string_view::npos || event.substr(at + select.size(), id.size()) != id)
		return false;
	std::string_view hash = event.substr(at + select.size() + id.size());
	if (hash.substr(0, 3) != "', ")
		return false;
	hash = hash.substr(3, hash.find(',', 3) - 3);
	std::string_view table = event.substr(12, event.find(' ', 12) - 12);
	int n = snprintf(check, size,
	        "SELECT 1 FROM %.*s WHERE queue_id='%.*s' AND record_hash=%.*s LIMIT 1",
	        int(table.size()), table.data(), int(id.size()), id.data(), int(hash.size()),
	        hash.data());
	return n > 0 && size_t(n) < size;
}

} // namespace

bool legacy_statement(std::string_view text, bool newest_row_only, statement_buffers *out)
{
	clear_statement(out);
	statement_kind kind;
	std::string_view id;
	if (starts_with(text, REMOVED)) {
		kind = STMT_REMOVAL;
		id = text.substr(REMOVED.size(), text.size() - REMOVED.size() - 1);
		text = {};
	} else if (is_event(text)) {
		kind = STMT_EVENT;
		id = where_queue_id(text);
	} else if (starts_with(text, "UPDATE ")) {
		kind = STMT_UPDATE;
		id = where_queue_id(text);
	} else if (starts_with(text, "DELETE FROM ")) {
		kind = STMT_HANDOVER;
		id = where_queue_id(text);
	} else {
		return false; // an INSERT was never kept
	}
	if (id.empty() || text.size() >= sizeof out->text || id.size() >= sizeof out->queue_id)
		return false;
	snprintf(out->text, sizeof out->text, "%.*s", int(text.size()), text.data());
	char queue_id[sizeof out->queue_id];
	snprintf(queue_id, sizeof queue_id, "%.*s", int(id.size()), id.data());
	if (kind == STMT_EVENT && !event_check(text, id, out->check, sizeof out->check))
		return false;
	char guarded[STMT_SIZE + 128];
	bool guard = kind == STMT_UPDATE && guard_sender(text, guarded, sizeof guarded);
	ledger_env env{};
	env.newest_row_only = newest_row_only;
	made_statement(out, kind, queue_id, &env, guard ? guarded : nullptr);
	return true;
}
