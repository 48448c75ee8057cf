// The line reader's boundaries, over real streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger.h"

namespace {

void collect(char *record, void *arg)
{
	static_cast<std::vector<std::string> *>(arg)->push_back(record);
}

std::vector<std::string> records_of(const std::string &input, read_end *end = nullptr)
{
	std::vector<std::string> got;
	FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
	if (input.empty())
		in = fopen("/dev/null", "r");
	read_end e = read_records(in, collect, &got);
	if (end)
		*end = e;
	fclose(in);
	return got;
}

std::string bytes(size_t n, char first = 'a')
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += char(first + i % 26);
	return s;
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
	        {std::string("one\ntw\0o\nthree\n", 15), {"one"}}, // NUL ends the input
	        {"cr\r\nkept\n", {"cr\r", "kept"}},
	};
	for (const auto &c : cases) {
		read_end end;
		EXPECT_EQ(records_of(c.input, &end), c.want) << c.input.size() << " bytes";
		EXPECT_EQ(end, INPUT_ENDED);
	}
}

TEST(LineReader, StreamAlreadyAtEnd)
{
	FILE *in = fopen("/dev/null", "r");
	ASSERT_EQ(fgetc(in), EOF);
	std::vector<std::string> got;
	EXPECT_EQ(read_records(in, collect, &got), INPUT_LOST);
	EXPECT_TRUE(got.empty());
	fclose(in);
}
