// The database behind mxledger-web: a few connections that the server
// threads take in turn, each made when first needed and again after it
// was lost. Every query is a
// prepared statement whose texts are bound parameters.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web.h"

struct server_list;

enum store_status {
	STORE_OK,
	STORE_NOT_FOUND, // no such message
	STORE_AWAY, // no server answers: said on the page, tried again next time
	STORE_SLOW, // the query ran past its time
	STORE_FAILED, // the server refused the query (a missing table, a privilege)
};

// An MTA's tables (events, summary and hours may be null; every MTA of a
// fleet has the same kinds), their names checked as plain.
struct mta_tables {
	const char *name; // "" without a fleet
	const char *table, *events, *summary, *hours;
};
// The servers and the MTAs to read: one, or a fleet's (its events tables
// keep the next hop), each message then shown with its MTA and its trace.
void store_setup(const server_list *servers, const mta_tables *mtas, int count, bool fleet);
bool store_is_fleet();
int store_mta_count();
const char *store_mta_name(int i);
// The index of the MTA named `name`, -1 for none.
int store_mta_index(std::string_view name);
// True when the messages have the time postfix logged them (the summary).
bool store_has_log_times();
// The request in hand has been answered: its connection is free for the
// next one.
void store_release();
// The server's text for the last failure of this thread.
const char *store_error();

// The page of messages that `r` asks for; `more` when an older page has some.
store_status find_messages(const search_request &r, std::vector<message_line> *rows, bool *more);
// Where a CSV download has got to: per MTA, the lines read and not yet
// written, the row read last and whether older ones match.
struct export_cursor {
	std::vector<std::deque<message_line>> waiting;
	std::vector<std::string> below;
	std::vector<char> more;
	bool done = false; // every matching message given
	std::set<std::pair<int, unsigned long long>> paths; // a fleet's paths given
};
// The next `count` messages of `r` (fewer at the end), newest first, from
// where `c` has got to (a new cursor: the start): the CSV, batch by batch.
store_status export_messages(
        const search_request &r, export_cursor *c, int count, std::vector<message_line> *rows);
// The message of row `row_id` on MTA `mta` (0 without a fleet) and its attempts.
store_status read_message(
        int mta, unsigned long long row_id, message_line *m, std::vector<event_line> *events);
// A fleet's message on MTA `mta` and its path: the hops before it and
// after it, linked by the "queued as" of a sent attempt and the same
// message-id.
store_status read_trace(int mta, unsigned long long row_id, trace *t);
// The overview of the day and month that `o` names (its starts and ends).
store_status read_overview(overview_data *o);
