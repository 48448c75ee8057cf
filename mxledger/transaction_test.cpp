// The room of the open transaction against a scripted server: each packet
// the room sends meets the outcome that the row's script gives it, and a
// small model of the table (rows by queue ID, each with the values set on
// it in order) answers like a server that runs statements in transactions.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <unistd.h>

#include "echo.h"
#include "kept.h"
#include "kept_legacy.h"
#include "stop.h"
#include "transaction.h"

namespace {

enum step_kind { RUN, REFUSE, GONE, LOST_RAN, LOST_UNRUN, DEADLOCK };
struct step {
	step_kind kind;
	int at = 0; // the statement of the packet that meets it
	const char *text = "";
	const char *on = ""; // the packets before the first that begins so run
};

// The table: queue ID -> the values set on its row, in order ("i" for the INSERT).
typedef std::map<std::string, std::string> table;

struct fake_server {
	table committed, open;
	std::vector<step> script;
	size_t next_step = 0;
	std::vector<std::string> packets;
	int rollbacks = 0, holds = 0, settles = 0, checks = 0;
	int failing_checks = 0; // row checks that fail before the connection answers again
	bool stop_on_hold = false;
};
fake_server *fake;

// The statements of a packet: split at the semicolons outside quotes.
std::vector<std::string> split_packet(const std::string &s)
{
	std::vector<std::string> parts(1);
	bool quoted = false;
	for (char c : s) {
		quoted = quoted != (c == '\'');
		if (c == ';' && !quoted)
			parts.emplace_back();
		else
			parts.back() += c;
	}
	return parts;
}

bool is_insert(const std::string &s)
{
	return s.rfind("INSERT INTO t ", 0) == 0;
}

// The queue ID a statement of the test names: the last quoted value of an
// INSERT, else the value compared with delivery_id_text.
std::string queue_id_in(const std::string &s)
{
	if (is_insert(s)) {
		size_t end = s.rfind('\'');
		return s.substr(s.rfind('\'', end - 1) + 1, end - s.rfind('\'', end - 1) - 1);
	}
	size_t at = s.rfind("delivery_id_text='");
	if (at == std::string::npos)
		return "";
	at += 18;
	return s.substr(at, s.find('\'', at) - at);
}

// Runs one statement on the open transaction; the rows it matched. The
// model holds one row a queue ID, the newest.
unsigned long long run(std::string s)
{
	const std::string newest = " ORDER BY row_id DESC LIMIT 1";
	if (s.size() > newest.size() &&
	        s.compare(s.size() - newest.size(), newest.size(), newest) == 0)
		s.erase(s.size() - newest.size());
	std::string id = queue_id_in(s);
	if (s == "COMMIT") {
		fake->committed = fake->open;
		return 0;
	}
	if (is_insert(s)) {
		fake->open[id] += fake->open.count(id) ? ",i" : "i";
		return 1;
	}
	if (id.empty()) // the tail's statements
		return 1;
	if (!fake->open.count(id))
		return 0;
	size_t v = s.find("delivery_user='");
	if (v == std::string::npos) // the sender update
		fake->open[id] += ",s";
	else
		fake->open[id].append(",").append(s, v + 15, s.find('\'', v + 15) - v - 15);
	return 1;
}

} // namespace

send_outcome send_packet(connection *c, const char *packet, size_t length, int count, bool commits,
        unsigned long long *matched, int *ran)
{
	std::string text(packet, length);
	fake->packets.push_back(text);
	std::vector<std::string> statements = split_packet(text);
	EXPECT_EQ(int(statements.size()), count) << text;
	EXPECT_EQ(commits, statements.back() == "COMMIT") << text;
	step s = fake->next_step < fake->script.size() ? fake->script[fake->next_step] : step{RUN};
	if (text.rfind(s.on, 0) == 0)
		fake->next_step++;
	else
		s = step{RUN};
	int stop = s.kind == RUN || s.kind == LOST_RAN ? count : s.at;
	for (*ran = 0; *ran < stop; (*ran)++)
		matched[*ran] = run(statements[size_t(*ran)]);
	switch (s.kind) {
	case RUN:
		return SENT;
	case REFUSE:
		snprintf(c->error, sizeof c->error, "%s", s.text);
		return REJECTED;
	case LOST_RAN:
		*ran = 0; // the answers never came
		return LOST_IN_COMMIT;
	default:
		fake->open = fake->committed;
		snprintf(c->error, sizeof c->error, "%s",
		        s.kind == DEADLOCK ? "Deadlock found" : "Lost connection");
		return s.kind == DEADLOCK ? CONFLICT
		        : s.kind == GONE  ? SERVER_GONE
		                          : LOST_IN_COMMIT;
	}
}

void rollback_open(connection *)
{
	fake->rollbacks++;
	fake->open = fake->committed;
}

presence insert_row_present(connection *, const char *check)
{
	fake->checks++;
	if (fake->failing_checks > 0) {
		fake->failing_checks--;
		return PRESENCE_UNKNOWN;
	}
	// "SELECT 1 FROM t WHERE (...) = ('1', '<m>', 'Q') LIMIT 1": the last value.
	std::string c = check;
	size_t end = c.rfind('\''), start = c.rfind('\'', end - 1) + 1;
	return fake->open.count(c.substr(start, end - start)) ? ROW_PRESENT : ROW_ABSENT;
}

// Quotes doubled, as SQL allows.
unsigned long escape_for(const connection *, char *to, const char *from, unsigned long length)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < length; i++) {
		if (from[i] == '\'')
			to[n++] = '\'';
		to[n++] = from[i];
	}
	to[n] = '\0';
	return n;
}

bool hold_for_server(hold *h, connection *, const char *)
{
	fake->holds++;
	fake->open = fake->committed;
	snprintf(h->error, sizeof h->error, "Can't connect");
	return !fake->stop_on_hold;
}

void hold_ended(hold *) {}

start_wait wait_at_start(hold *h, connection *)
{
	snprintf(h->error, sizeof h->error, "Can't connect");
	return WAIT_CONNECTED;
}

void settle_lost_session(const hold *, int, unsigned long)
{
	fake->settles++;
}

namespace {

std::string insert(const std::string &id)
{
	return "INSERT INTO t (time_stamp,msg_id_text, delivery_id_text) VALUES('1', '<m>', '" +
	        id + "')";
}

std::string update(const std::string &id, const std::string &value)
{
	return "UPDATE t SET delivery_user='" + value + "' WHERE delivery_id_text='" + id + "';";
}

// Postfix removed the message of queue ID `id`, as 1.2 kept it.
std::string removal(const std::string &id)
{
	return "-- removed delivery_id_text='" + id + "'";
}

// A statement of the test as the log side makes it: its kind, queue ID
// and texts (the server's narrowed to the newest row where the table has
// row_id, pickup's sender update guarded).
struct made {
	statement_buffers b;
	made(const std::string &text, bool newest)
	{
		if (is_insert(text)) {
			snprintf(b.text, sizeof b.text, "%s", text.c_str());
			std::string values = text.substr(text.find(" VALUES(") + 7);
			snprintf(b.check, sizeof b.check,
			        "SELECT 1 FROM t WHERE (time_stamp,msg_id_text, delivery_id_text) = %s "
			        "LIMIT 1",
			        values.c_str());
			ledger_env env{};
			made_statement(&b, STMT_INSERT, queue_id_in(text).c_str(), &env);
			return;
		}
		EXPECT_TRUE(legacy_statement(text, newest, &b)) << text;
	}
};

// The echo stream, written out to a temporary file.
FILE *echo_file = tmpfile();
FILE *echo = echo_open(fileno(echo_file));

std::string echo_written()
{
	std::string text(size_t(lseek(fileno(echo_file), 0, SEEK_END)), '\0');
	EXPECT_EQ(pread(fileno(echo_file), text.data(), text.size(), 0), ssize_t(text.size()));
	return text;
}

} // namespace

TEST(Room, ScriptedServerOutcomes)
{
	const std::string I1 = insert("Q1"), U1 = update("Q1", "a"), I2 = insert("Q2");
	// A backlog: 600 statements, two transactions, three packets: the
	// COMMIT rides in the last packet of each.
	std::vector<std::string> backlog;
	table backlog_rows;
	for (int i = 100; i < 700; i++) {
		std::string id = std::string("B").append(std::to_string(i));
		backlog.push_back(insert(id));
		backlog_rows.emplace(id, "i");
	}
	// More statements than a transaction has room for.
	std::vector<std::string> big_backlog;
	table big_backlog_rows;
	for (int i = 1000; i < 2100; i++) {
		std::string id = std::string("F").append(std::to_string(i));
		big_backlog.push_back(insert(id));
		big_backlog_rows.emplace(id, "i");
	}
	// Updates without their rows, long enough that their kept rows fill
	// more than one packet.
	std::vector<std::string> long_updates;
	for (int i = 0; i < 400; i++)
		long_updates.push_back(
		        update(std::string("L").append(std::to_string(i)), std::string(1500, 'v')));
	// Messages with long queue IDs, each removed by postfix when done.
	std::vector<std::string> long_id_messages;
	table long_id_rows;
	for (int i = 0; i < 20; i++) {
		std::string id = "4PbC4x" + std::to_string(100 + i) + "z3tBr";
		long_id_messages.insert(
		        long_id_messages.end(), {insert(id), update(id, "a"), removal(id)});
		long_id_rows.emplace(id, "i,a");
	}
	const std::string C1 = "Can't connect";
	struct room_case {
		const char *name;
		std::vector<std::string> statements;
		std::vector<step> script = {};
		table rows = {};
		std::map<size_t, std::string> failed = {}; // statement -> its failure line's text
		int packets = 1, rollbacks = 0, holds = 0, settles = 0;
		int failing_checks = 0;
		bool stop_on_hold = false, abandoned = false;
		const char *place = nullptr; // a source that keeps its place: the place reached
		bool place_each = false; // reached after each statement, not only at the end
		int commit_after = -1; // the statement after which the place is reached too
		std::string last_packet_end = "COMMIT", last_packet_has = "";
		int kept = 0; // statements kept at the end
		int checks = -1; // row checks made, when given
		bool purge_due = false; // the kept rows too old to be used are purged
		bool newest = false; // the table has row_id
	} cases[] = {
	        {.name = "sent: statements and COMMIT in one packet",
	                .statements = {I1, U1, I2},
	                .rows = {{"Q1", "i,a"}, {"Q2", "i"}}},
	        {.name = "a backlog in packets",
	                .statements = backlog,
	                .rows = backlog_rows,
	                .packets = 3},
	        {.name = "refused in mid-packet, then a refused COMMIT",
	                .statements = {I1, U1, I2},
	                .script = {{REFUSE, 1, "Unknown column"}, {REFUSE, 1, "Lock wait timeout"}},
	                .rows = {{"Q1", "i"}, {"Q2", "i"}},
	                .failed = {{1, "Unknown column"}},
	                .packets = 3,
	                .rollbacks = 1},
	        {.name = "server gone in mid-packet",
	                .statements = {I1, U1, I2},
	                .script = {{GONE, 1}},
	                .rows = {{"Q1", "i,a"}, {"Q2", "i"}},
	                .packets = 2,
	                .holds = 1},
	        {.name = "lost in COMMIT, the rows stood",
	                .statements = {I1, U1, I2},
	                .script = {{LOST_RAN}},
	                .rows = {{"Q1", "i,a,a"}, {"Q2", "i"}},
	                .packets = 2,
	                .holds = 1,
	                .settles = 1},
	        {.name = "lost in COMMIT, and the connection lost again while rows are looked for",
	                .statements = {I1, U1, I2},
	                .script = {{LOST_RAN}},
	                .rows = {{"Q1", "i,a,a"}, {"Q2", "i"}},
	                .packets = 2,
	                .holds = 2,
	                .settles = 1,
	                .failing_checks = 1},
	        {.name = "lost in COMMIT, no rows",
	                .statements = {I1, U1, I2},
	                .script = {{LOST_UNRUN, 2}},
	                .rows = {{"Q1", "i,a"}, {"Q2", "i"}},
	                .packets = 2,
	                .holds = 1,
	                .settles = 1},
	        {.name = "conflict once",
	                .statements = {I1, U1, I2},
	                .script = {{DEADLOCK, 2}},
	                .rows = {{"Q1", "i,a"}, {"Q2", "i"}},
	                .packets = 2,
	                .rollbacks = 1},
	        // The refused statement is reported once, with its own text.
	        {.name = "refused, then conflicts until given up",
	                .statements = {I1, U1, I2},
	                .script = {{REFUSE, 1, "Unknown column"}, {DEADLOCK}, {DEADLOCK},
	                        {DEADLOCK}, {DEADLOCK}, {DEADLOCK}},
	                .failed = {{0, "Deadlock found"}, {1, "Unknown column"},
	                        {2, "Deadlock found"}},
	                .packets = 6,
	                .rollbacks = 4},
	        // Only the transaction whose commit was cut off pays row checks.
	        {.name = "lost in COMMIT, then a transaction of its own",
	                .statements = {I1, I2, insert("Q3")},
	                .script = {{LOST_RAN}},
	                .rows = {{"Q1", "i"}, {"Q2", "i"}, {"Q3", "i"}},
	                .packets = 3,
	                .holds = 1,
	                .settles = 1,
	                .place = "P15",
	                .commit_after = 1,
	                .last_packet_end = "UPDATE pos SET position='P15' WHERE host='h' AND "
	                                   "source='s';COMMIT",
	                .checks = 2},
	        {.name = "conflict five times",
	                .statements = {I1, U1, I2},
	                .script = {{DEADLOCK}, {DEADLOCK}, {DEADLOCK}, {DEADLOCK}, {DEADLOCK}},
	                .failed = {{0, "Deadlock found"}, {1, "Deadlock found"},
	                        {2, "Deadlock found"}},
	                .packets = 5,
	                .rollbacks = 4},
	        {.name = "stop signal while holding",
	                .statements = {I1, U1, I2},
	                .script = {{GONE, 0}},
	                .failed = {{0, C1}, {1, C1}, {2, C1}},
	                .holds = 1,
	                .stop_on_hold = true},
	        {.name = "stop signal while holding, with the place kept: read again next time",
	                .statements = {I1, U1, I2},
	                .script = {{GONE, 0}},
	                .holds = 1,
	                .stop_on_hold = true,
	                .place = "P1"},
	        {.name = "stop signal during the wait at start",
	                .statements = {I1, U1},
	                .failed = {{0, C1}, {1, C1}},
	                .packets = 0,
	                .abandoned = true},
	        // The update comes first and is kept; the failover comes after
	        // the INSERT ran, before the kept update that follows it did.
	        // Sent again from the start, the update is kept once more.
	        {.name = "out-of-order update across a failover",
	                .statements = {U1, I1, update("Q1", "b")},
	                .script = {{RUN}, {GONE, 1}},
	                .rows = {{"Q1", "i,a,b"}},
	                .packets = 3,
	                .holds = 1,
	                .kept = 1},
	        // The kept update that follows a refused INSERT finds no row:
	        // it is kept again for the next one.
	        {.name = "refused INSERT with a kept update after it",
	                .statements = {update("Q4", "a"), insert("Q4")},
	                .script = {{RUN}, {REFUSE, 0, "Data too long"}},
	                .failed = {{1, "Data too long"}},
	                .packets = 3,
	                .kept = 1},
	        // An update without its row yet: the tail, with the kept row and
	        // the place, follows its answer, in the last packet.
	        {.name = "the place written with the last packet",
	                .statements = {I1, update("Q3", "z")},
	                .rows = {{"Q1", "i"}},
	                .packets = 2,
	                .place = "P9",
	                .last_packet_end =
	                        "Q3'';', NULL, NULL);UPDATE pos SET position='P9' WHERE host='h' AND "
	                        "source='s';COMMIT",
	                .kept = 1},
	        // Pickup's sender update must not replace the queue manager's
	        // sender, and must still find its row.
	        {.name = "pickup's sender update",
	                .statements = {I1,
	                        "UPDATE t SET sender_user='root', sender_domain='h' WHERE "
	                        "delivery_id_text='Q1';"},
	                .rows = {{"Q1", "i,s"}},
	                .last_packet_end =
	                        "SET sender_user=IF(bytes IS NULL, 'root', sender_user), "
	                        "sender_domain=IF(bytes IS NULL, 'h', sender_domain) "
	                        "WHERE delivery_id_text='Q1';COMMIT"},
	        // Kept in one transaction, taken back in the next: its kept row
	        // goes with the second.
	        {.name = "a kept update taken back in a later transaction",
	                .statements = {update("Q5", "z"), insert("Q5")},
	                .rows = {{"Q5", "i,z"}},
	                .packets = 3,
	                .place = "P11",
	                .commit_after = 0,
	                .last_packet_has = "DELETE FROM kept WHERE host='h' AND source='s' AND "
	                                   "serial IN ("},
	        {.name = "a tail packet that fails: the transaction is sent again",
	                .statements = long_updates,
	                .script = {{.kind = GONE, .on = "REPLACE"}},
	                .packets = -1,
	                .holds = 1,
	                .place = "P12",
	                .last_packet_end = "UPDATE pos SET position='P12' WHERE host='h' AND "
	                                   "source='s';COMMIT",
	                .kept = 400},
	        // No place reached before the last statement: the transaction is
	        // committed when its 1024 entries are full.
	        {.name = "a transaction full in the middle of a record",
	                .statements = big_backlog,
	                .rows = big_backlog_rows,
	                .packets = 6,
	                .place = "P13",
	                .last_packet_end = "UPDATE pos SET position='P13' WHERE host='h' AND "
	                                   "source='s';COMMIT"},
	        {.name = "a transaction full at a record's end",
	                .statements = backlog,
	                .rows = backlog_rows,
	                .packets = 4,
	                .place = "P14",
	                .place_each = true,
	                .last_packet_end = "UPDATE pos SET position='P14' WHERE host='h' AND "
	                                   "source='s';COMMIT"},
	        {.name = "the purge of kept rows too old to be used",
	                .statements = {I1},
	                .rows = {{"Q1", "i"}},
	                .place = "P16",
	                .last_packet_has = "DELETE FROM kept WHERE host='h' AND source='s' AND "
	                                   "kept_at < ",
	                .purge_due = true},
	        // Short queue IDs are reused: only the newest row of one is
	        // touched. A long one is never reused.
	        {.name = "the newest row of a short queue ID",
	                .statements = {I1, U1},
	                .rows = {{"Q1", "i,a"}},
	                .last_packet_end = "WHERE delivery_id_text='Q1' ORDER BY row_id DESC LIMIT "
	                                   "1;COMMIT",
	                .newest = true},
	        {.name = "a long queue ID",
	                .statements = {insert("4PbC4x469Jz3tBr"), update("4PbC4x469Jz3tBr", "a")},
	                .rows = {{"4PbC4x469Jz3tBr", "i,a"}},
	                .last_packet_end = "WHERE delivery_id_text='4PbC4x469Jz3tBr';COMMIT",
	                .newest = true},
	        // A long queue ID is never given again: its removal keeps no mark.
	        {.name = "removals of long queue IDs",
	                .statements = long_id_messages,
	                .rows = long_id_rows,
	                .packets = 2,
	                .place = "P17",
	                .last_packet_end = "UPDATE pos SET position='P17' WHERE host='h' AND "
	                                   "source='s';COMMIT"},
	        // Kept for the queue ID's next message (the ID was removed), the
	        // update outlives the transaction sent again after a deadlock.
	        {.name = "kept for the next message, across a deadlock",
	                .statements = {I1, removal("Q7"), update("Q7", "n"), insert("Q7")},
	                .script = {{DEADLOCK, 1}},
	                .rows = {{"Q1", "i"}, {"Q7", "i,n"}},
	                .packets = 3,
	                .rollbacks = 1,
	                .place = "P18",
	                .commit_after = 2},
	        // An update of the removed message that finds no row is not kept
	        // for the ID's next message.
	        {.name = "a removal ends what the transaction would keep",
	                .statements = {update("Q8", "old"), removal("Q8"), insert("Q8")},
	                .rows = {{"Q8", "i"}},
	                .packets = 1},
	        {.name = "a tail larger than a packet",
	                .statements = long_updates,
	                .packets = -1,
	                .place = "P10",
	                .last_packet_end = "UPDATE pos SET position='P10' WHERE host='h' AND "
	                                   "source='s';COMMIT",
	                .kept = 400},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_server server;
		server.script = c.script;
		server.stop_on_hold = c.stop_on_hold;
		server.failing_checks = c.failing_checks;
		fake = &server;
		forget_kept_since(0);
		echo_drop(echo);
		ASSERT_EQ(ftruncate(fileno(echo_file), 0), 0);
		lseek(fileno(echo_file), 0, SEEK_SET);
		auto r = std::make_unique<room>();
		room_start(r.get(), nullptr, echo);
		if (c.place)
			keep_place_in(&r->tail, &r->conn, "pos", "kept", "h", "s");
		if (c.purge_due)
			r->tail.last_purge = monotonic_seconds() - KEPT_SECONDS - 1;
		if (c.abandoned)
			room_abandon(r.get());
		std::string want;
		for (size_t i = 0; i < c.statements.size(); i++) {
			const std::string &s = c.statements[i];
			// A removal has no query line.
			if (s.rfind("--", 0) != 0) {
				fprintf(echo, "Query: \"%s\" !\n", s.c_str());
				want += "Query: \"" + s + "\" !\n";
			}
			if (c.failed.count(i))
				want += "Query: \"" + s + "\" failed ! " + c.failed.at(i) + "\n";
			made m(s, c.newest);
			if (const char *e = room_submit(r.get(), &m.b.s))
				fprintf(echo, "Query: \"%s\" failed ! %s\n", s.c_str(), e);
			if (c.place_each)
				room_place_reached(r.get(), c.place);
			if (int(i) == c.commit_after) {
				room_place_reached(r.get(), c.place);
				room_commit(r.get());
			}
		}
		if (c.place)
			room_place_reached(r.get(), c.place);
		room_write_out(r.get());
		EXPECT_EQ(server.committed, c.rows);
		EXPECT_EQ(echo_written(), c.place && c.stop_on_hold ? "" : want);
		if (c.packets >= 0) {
			EXPECT_EQ(int(server.packets.size()), c.packets);
		}
		EXPECT_EQ(server.rollbacks, c.rollbacks);
		EXPECT_EQ(server.holds, c.holds);
		EXPECT_EQ(server.settles, c.settles);
		EXPECT_EQ(kept_count(monotonic_seconds()), c.kept);
		if (c.checks >= 0) {
			EXPECT_EQ(server.checks, c.checks);
		}
		if (server.packets.empty() || !server.committed.size())
			continue;
		const std::string &last = server.packets.back();
		EXPECT_EQ(
		        last.substr(last.size() - std::min(last.size(), c.last_packet_end.size())),
		        c.last_packet_end);
		EXPECT_NE(last.find(c.last_packet_has), std::string::npos) << last;
		if (c.purge_due) {
			// Older than the kept statements' life, never younger.
			long long cutoff = std::stoll(last.substr(last.find("kept_at < ") + 10));
			long long oldest = static_cast<long long>(time(nullptr)) -
			        static_cast<long long>(KEPT_SECONDS);
			EXPECT_LE(cutoff, oldest);
			EXPECT_GE(cutoff, oldest - 5);
		}
	}
}
