// What mxledger does to its tables between transactions, beside the rows
// of the log: the hourly counts brought up to date with the summaries that
// changed, the summaries of messages handed on let go, and the rows older
// than the retention limit removed. Each is a small transaction of its
// own, whole or not at all, so that a kill at any instant loses nothing
// and the next step goes on where it stands; the steps are spread out, so
// that the rows of the log go on at their pace.
#pragma once

#include "connection.h"

struct upkeep_tables {
	const char *delivery, *events, *summary, *hours; // summary, hours: null for none
	int retention_days; // 0: rows are kept for ever
};

// From now on upkeep_step works on `t`.
void upkeep_setup(const upkeep_tables &t);
// Does one step of what is due, if anything is, on connection `c`, which
// holds no open transaction. A failure is said once on standard error and
// the step is tried again later.
void upkeep_step(connection *c);
// Seconds until a step is due, from 0.05 to 1: how long a source with
// nothing to read may wait before it gives the upkeep its turn.
double upkeep_due_in();

// Rows older than this many days go, but a message still pending or
// deferred is kept until it is done or twice as old.
constexpr int RETENTION_BATCH = 300; // rows removed in one transaction
constexpr int COUNT_BATCH = 500; // summaries counted in one transaction
