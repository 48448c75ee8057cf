// The line reader's cutting rules, over files and over a pipe that brings
// the input in pieces. keep_record stands in for the dispatcher and keeps
// each record.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ledger.h"
#include "temp_dir.h"

namespace {

std::vector<std::string> records;
size_t dispatched, synced, early_writes;
bool echo_records; // each record writes 1000 bytes of echo

void keep_record(char *record, const ledger_env *env)
{
	records.push_back(record);
	dispatched++;
	if (echo_records)
		fprintf(env->out, "%999s\n", record);
}

std::string bytes(size_t n, char first = 'a')
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += char(first + i % 26);
	return s;
}

// The records that read_records hands on for `input`, given in pieces of
// `piece` bytes through a pipe (0: read from a file at once).
std::vector<std::string> records_of(const std::string &input, size_t piece = 0)
{
	records.clear();
	ledger_env env = {stdout, "delivery", nullptr, nullptr, [] {}, keep_record, nullptr,
	        nullptr, false, false, nullptr, false};
	if (piece == 0) {
		temp_dir d;
		write_file(d.file("in"), input);
		FILE *in = fopen(d.file("in").c_str(), "r");
		read_records(fileno(in), &env);
		fclose(in);
		return records;
	}
	int p[2];
	EXPECT_EQ(pipe(p), 0);
	std::thread writer([&] {
		for (size_t at = 0; at < input.size(); at += piece) {
			EXPECT_GT(
			        write(p[1], input.data() + at, std::min(piece, input.size() - at)),
			        0);
			usleep(200);
		}
		close(p[1]);
	});
	read_records(p[0], &env);
	writer.join();
	close(p[0]);
	return records;
}

} // namespace

TEST(LineReader, Boundaries)
{
	std::string l1023 = bytes(1023), l1024 = bytes(1024), l2000 = bytes(2000);
	struct {
		std::string input;
		std::vector<std::string> want;
	} cases[] = {
	        {"", {}},
	        {"\n\n", {}},
	        {"one\ntwo\n", {"one", "two"}},
	        {"one\nlast without newline", {"one"}},
	        {l1023 + "\n", {l1023}},
	        {l1024 + "\n", {l1024.substr(0, 1023)}},
	        {l2000 + "\n", {l2000.substr(0, 1023), l2000.substr(1024)}},
	        {l1023, {l1023}}, // a full record at end of input counts
	        {l1024, {l1024.substr(0, 1023)}},
	        {l1023 + std::string("\0", 1) + "x\n", {}}, // NUL right after a full record
	        {std::string("one\ntw\0o\nthree\n", 15), {"one"}}, // NUL ends the input
	        {"cr\r\nkept\n", {"cr\r", "kept"}},
	};
	// The same records whether the input comes at once or in pieces that
	// end anywhere inside a record.
	for (size_t piece : {0, 1, 7, 1000}) {
		for (const auto &c : cases)
			EXPECT_EQ(records_of(c.input, piece), c.want)
			        << c.input.size() << " bytes in pieces of " << piece;
	}
}

TEST(LineReader, ManyBlocksOfInput)
{
	// Far more than one read's worth, with lines that straddle the blocks.
	std::string input;
	std::vector<std::string> want;
	for (int i = 0; i < 20000; i++) {
		want.push_back("line " + std::to_string(i) + " " + bytes(size_t(i % 97)));
		input += want.back() + "\n";
	}
	EXPECT_EQ(records_of(input), want);
	EXPECT_EQ(records_of(input, 4093), want);
}

TEST(LineReader, EchoWrittenOnlyAfterItsStatementsAreDurable)
{
	// The echo stream counts every write that finds records whose
	// statements were not made durable yet (sync not called since).
	cookie_io_functions_t io = {};
	io.write = [](void *, const char *, size_t size) -> ssize_t {
		early_writes += synced < dispatched ? 1 : 0;
		return ssize_t(size);
	};
	FILE *echo = fopencookie(nullptr, "w", io);
	static char buffer[ECHO_BUFFER];
	setvbuf(echo, buffer, _IOFBF, sizeof buffer);
	std::string input;
	for (int i = 0; i < 5000; i++)
		input += "record " + std::to_string(i) + "\n";
	temp_dir d;
	write_file(d.file("in"), input);
	FILE *in = fopen(d.file("in").c_str(), "r");
	ledger_env env = {echo, "delivery", nullptr, nullptr, [] { synced = dispatched; },
	        keep_record, nullptr, nullptr, false, false, nullptr, false};
	records.clear();
	dispatched = synced = early_writes = 0;
	echo_records = true;
	read_records(fileno(in), &env);
	echo_records = false;
	fclose(in);
	fclose(echo);
	EXPECT_EQ(records.size(), 5000u);
	EXPECT_EQ(synced, 5000u);
	EXPECT_EQ(early_writes, 0u);
}
