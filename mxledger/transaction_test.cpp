// The room of the open transaction against a scripted server: each packet
// the room sends meets the outcome that the row's script gives it, and a
// small model of the table (rows by queue ID, each with the values set on
// it in order) answers like a server that runs statements in transactions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <unistd.h>

#include "echo.h"
#include "kept.h"
#include "transaction.h"

namespace {

enum step_kind { RUN, REFUSE, GONE, LOST_RAN, LOST_UNRUN, DEADLOCK };
struct step {
	step_kind kind;
	int at = 0; // the statement of the packet that meets it
	const char *text = "";
};

// The table: queue ID -> the values set on its row, in order ("i" for the INSERT).
typedef std::map<std::string, std::string> table;

struct fake_server {
	table committed, open;
	std::vector<step> script;
	size_t next_step = 0;
	std::vector<std::string> packets;
	int rollbacks = 0, holds = 0, settles = 0;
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

// Runs one statement on the open transaction; the rows it matched.
unsigned long long run(const std::string &s)
{
	std::string id(statement_queue_id(s));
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
	size_t v = s.find("delivery_user='") + 15;
	fake->open[id] += "," + s.substr(v, s.find('\'', v) - v);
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
	step s =
	        fake->next_step < fake->script.size() ? fake->script[fake->next_step++] : step{RUN};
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

presence insert_row_present(connection *, std::string_view insert)
{
	return fake->open.count(std::string(statement_queue_id(insert))) ? ROW_PRESENT : ROW_ABSENT;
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

start_wait wait_at_start(hold *, connection *)
{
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
		backlog.push_back(insert("B" + std::to_string(i)));
		backlog_rows["B" + std::to_string(i)] = "i";
	}
	struct room_case {
		const char *name;
		std::vector<std::string> statements;
		std::vector<step> script;
		table rows;
		std::map<size_t, std::string> failed; // statement -> the text of its failure line
		int packets, rollbacks, holds, settles;
		bool stop_on_hold = false;
		const char *place = nullptr; // a source that keeps its place: the place reached
		std::string last_packet_end = "COMMIT";
	} cases[] = {
	        {"sent: statements and COMMIT in one packet", {I1, U1, I2}, {},
	                {{"Q1", "i,a"}, {"Q2", "i"}}, {}, 1, 0, 0, 0},
	        {"a backlog in packets", backlog, {}, backlog_rows, {}, 3, 0, 0, 0},
	        {"refused in mid-packet, then a refused COMMIT", {I1, U1, I2},
	                {{REFUSE, 1, "Unknown column"}, {REFUSE, 1, "Lock wait timeout"}},
	                {{"Q1", "i"}, {"Q2", "i"}}, {{1, "Unknown column"}}, 3, 1, 0, 0},
	        {"server gone in mid-packet", {I1, U1, I2}, {{GONE, 1}},
	                {{"Q1", "i,a"}, {"Q2", "i"}}, {}, 2, 0, 1, 0},
	        {"lost in COMMIT, the rows stood", {I1, U1, I2}, {{LOST_RAN}},
	                {{"Q1", "i,a,a"}, {"Q2", "i"}}, {}, 2, 0, 1, 1},
	        {"lost in COMMIT, no rows", {I1, U1, I2}, {{LOST_UNRUN, 2}},
	                {{"Q1", "i,a"}, {"Q2", "i"}}, {}, 2, 0, 1, 1},
	        {"conflict once", {I1, U1, I2}, {{DEADLOCK, 2}}, {{"Q1", "i,a"}, {"Q2", "i"}}, {},
	                2, 1, 0, 0},
	        {"conflict five times", {I1, U1, I2},
	                {{DEADLOCK}, {DEADLOCK}, {DEADLOCK}, {DEADLOCK}, {DEADLOCK}}, {},
	                {{0, "Deadlock found"}, {1, "Deadlock found"}, {2, "Deadlock found"}}, 5, 4,
	                0, 0},
	        {"stop signal while holding", {I1, U1, I2}, {{GONE, 0}}, {},
	                {{0, "Can't connect"}, {1, "Can't connect"}, {2, "Can't connect"}}, 1, 0, 1,
	                0, true},
	        // The update comes first and is kept; the failover comes after
	        // the INSERT ran, before the kept update that follows it did.
	        {"out-of-order update across a failover", {U1, I1, update("Q1", "b")},
	                {{RUN}, {GONE, 1}}, {{"Q1", "i,a,b"}}, {}, 3, 0, 1, 0},
	        // An update without its row yet: the tail, with the kept row and
	        // the place, follows its answer, in the last packet.
	        {"the place written with the last packet", {I1, update("Q3", "z")}, {},
	                {{"Q1", "i"}}, {}, 2, 0, 0, 0, false, "P9",
	                "Q3'';');UPDATE pos SET position='P9' WHERE host='h' AND source='s';COMMIT"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_server server;
		server.script = c.script;
		server.stop_on_hold = c.stop_on_hold;
		fake = &server;
		forget_kept_since(0);
		echo_drop(echo);
		ASSERT_EQ(ftruncate(fileno(echo_file), 0), 0);
		lseek(fileno(echo_file), 0, SEEK_SET);
		auto r = std::make_unique<room>();
		room_start(r.get(), nullptr, echo);
		if (c.place)
			keep_place_in(&r->tail, &r->conn, "pos", "kept", "h", "s");
		std::string want;
		for (size_t i = 0; i < c.statements.size(); i++) {
			const std::string &s = c.statements[i];
			fprintf(echo, "Query: \"%s\" !\n", s.c_str());
			want += "Query: \"" + s + "\" !\n";
			if (c.failed.count(i))
				want += "Query: \"" + s + "\" failed ! " + c.failed.at(i) + "\n";
			if (const char *e = room_submit(r.get(), s.c_str()))
				fprintf(echo, "Query: \"%s\" failed ! %s\n", s.c_str(), e);
		}
		if (c.place)
			room_place_reached(r.get(), c.place);
		room_write_out(r.get());
		EXPECT_EQ(server.committed, c.rows);
		EXPECT_EQ(echo_written(), want);
		EXPECT_EQ(int(server.packets.size()), c.packets);
		EXPECT_EQ(server.rollbacks, c.rollbacks);
		EXPECT_EQ(server.holds, c.holds);
		EXPECT_EQ(server.settles, c.settles);
		ASSERT_FALSE(server.packets.empty());
		const std::string &last = server.packets.back();
		EXPECT_EQ(
		        last.substr(last.size() - std::min(last.size(), c.last_packet_end.size())),
		        c.last_packet_end);
	}
}
