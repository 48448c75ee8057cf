// The database behind mxledger-web: a few connections that the server
// threads take in turn, each made when first needed and again after it
// was lost. Every query is a
// prepared statement whose texts are bound parameters.
#pragma once

#include <string>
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

// The servers and tables to read (events, summary and hours may be null);
// the tables' names were checked as plain.
void store_setup(const server_list *servers, const char *table, const char *events,
        const char *summary, const char *hours);
// True when the messages have the time postfix logged them (the summary).
bool store_has_log_times();
// The request in hand has been answered: its connection is free for the
// next one.
void store_release();
// The server's text for the last failure of this thread.
const char *store_error();

// The page of messages that `r` asks for; `more` when an older page has some.
store_status find_messages(const search_request &r, std::vector<message_line> *rows, bool *more);
// `count` messages of `r`, newest first, all of their rows below `below`
// ("" for none): the CSV, batch by batch; `more` when older ones match.
store_status export_messages(const search_request &r, const std::string &below, int count,
        std::vector<message_line> *rows, bool *more);
store_status read_message(
        unsigned long long row_id, message_line *m, std::vector<event_line> *events);
// The overview of the day and month that `o` names (its starts and ends).
store_status read_overview(overview_data *o);
