// loadmeter as a user runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "run_program.h"
#include "temp_dir.h"

namespace {

// usage prints argv[0] where LOADMETER_PATH stands, so this text matches only when the tool is
// started by that path.
const std::string HELP = "\n Usage:\n\t" LOADMETER_PATH " <OPTIONS>\n\n <OPTIONS>:\n"
                         "\t-h print this help\n\t-g time between gauging in seconds\n"
                         "\t-n don't show cpu's name\n\n Examples:\n"
                         "\t " LOADMETER_PATH " -g 0.7\n\t " LOADMETER_PATH " -n -g 5\n";

// The aggregate line opens /proc/stat with no newline before it, so only per-CPU lines are
// counted. One line is added for the aggregate, and the count is capped at 16 because the table
// holds 17 entries: 4 CPUs give 5 lines, 32 give 17.
size_t expected_lines()
{
	size_t cpus = 0;
	std::string stat = read_file("/proc/stat");
	for (size_t p = 0; (p = stat.find("\ncpu", p)) != std::string::npos; p++)
		cpus++;
	return 1 + std::min<size_t>(cpus, 16);
}

} // namespace

// Every run exits 0. -h ends the run before any option after it is read, so "-h -x" prints no
// complaint. 2147483648 is 2^31 seconds, the first gap main turns down.
TEST(Loadmeter, HelpAndWrongGaps)
{
	struct {
		std::vector<std::string> args;
		std::string out, err;
	} cases[] = {
	        {{"-h"}, HELP, ""},
	        {{"-n", "-g", "5", "-h"}, HELP, ""},
	        {{"-h", "-x"}, HELP, ""},
	        {{"-g", "0"}, "", "wrong time gap\n"},
	        {{"-g", "-1"}, "", "wrong time gap\n"},
	        {{"-g", "soon"}, "", "wrong time gap\n"},
	        {{"-g", "nan"}, "", "wrong time gap\n"},
	        {{"-g", "inf"}, "", "wrong time gap\n"},
	        {{"-g", "2147483648"}, "", "wrong time gap\n"},
	        {{"-x", "-g", "0"}, "", LOADMETER_PATH ": invalid option -- 'x'\nwrong time gap\n"},
	};
	for (const auto &c : cases) {
		program_result r = run_tool(LOADMETER_PATH, c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, c.out) << c.args[0];
		EXPECT_EQ(r.err, c.err) << c.args[0];
	}
}

// " 42%": a space, one or more digits and the percent sign.
bool is_percent_line(const std::string &l)
{
	// Needs at least one digit: from index 1 the first non-digit must be the closing '%'.
	return l.size() >= 3 && l[0] == ' ' && l.back() == '%' &&
	        l.find_first_not_of("0123456789", 1) == l.size() - 1;
}

// A gap of 0.5 s bounds the run's time from below. Each line is a name starting with "cpu" and
// then, from its first space, " N%".
TEST(Loadmeter, RealRunOnThisMachine)
{
	auto start = std::chrono::steady_clock::now();
	program_result r = run_tool(LOADMETER_PATH, {"-g", "0.5"});
	double seconds =
	        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_GE(seconds, 0.5);
	EXPECT_LT(seconds, 5.0);
	std::istringstream lines(r.out);
	size_t n = 0;
	for (std::string l; std::getline(lines, l); n++)
		EXPECT_TRUE(l.compare(0, 3, "cpu") == 0 && is_percent_line(l.substr(l.find(' '))))
		        << l;
	EXPECT_EQ(n, expected_lines()) << r.out;
	EXPECT_EQ(r.out.substr(0, 4), "cpu ");
}

TEST(Loadmeter, NamesHiddenAndMissingGapValue)
{
	program_result r = run_tool(LOADMETER_PATH, {"-n", "-g", "0.3", "-g"});
	EXPECT_EQ(r.err, LOADMETER_PATH ": option requires an argument -- 'g'\n");
	std::istringstream lines(r.out);
	size_t n = 0;
	for (std::string l; std::getline(lines, l); n++)
		EXPECT_TRUE(is_percent_line(l)) << l;
	EXPECT_EQ(n, expected_lines());
}
