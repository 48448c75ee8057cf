// hosttally as a user runs it: stdin, stdout, stderr and the exit status.
#include <gtest/gtest.h>

#include "run_program.h"
#include "temp_dir.h"

namespace {

// The usage text that both -h and a wrong option print to stderr, with exit status 1.
const std::string HELP = "Usage:\nhosttally [-b] [< log_file] [> output_file]\n\n"
                         "  -b       Sort sites with respect to downloaded bytes\n"
                         "  -h       Print this help message\n"
                         "  log_file Squid log file. If omitted, read from stdin\n\n";

// Builds a native log line whose field 5 is `bytes` and field 9 is `peer`, the two fields
// hosttally reads.
std::string line(const std::string &peer, const std::string &bytes)
{
	return "1286536308.779    180 192.168.1.2 TCP_MISS/200 " + bytes +
	        " GET http://x.example/ - " + peer + " text/html\n";
}

} // namespace

TEST(Hosttally, OptionsAndFormats)
{
	// Expected: a.example gets 3 hits and 100 + 0 + 50 = 150 bytes, and NONE/- is skipped because
	// its site starts with "-". b.example's 5000000000 bytes need more than 32 bits, and the long
	// name overruns the 30-column padding.
	std::string log = line("DIRECT/a.example", "100") + line("DIRECT/b.example", "5000000000") +
	        line("DIRECT/a.example", "0") + line("NONE/-", "77") +
	        line("DIRECT/a-very-long-site-name.example.com", "50") +
	        line("DIRECT/a.example", "50");
	struct {
		std::vector<std::string> args;
		std::string out, err;
		int status;
	} cases[] = {
	        {{},
	                "a.example                     :     3 hit(s)\t(150 bytes)\n"
	                "a-very-long-site-name.example.com:     1 hit(s)\t(50 bytes)\n"
	                "b.example                     :     1 hit(s)\t(5000000000 bytes)\n",
	                "", 0},
	        {{"-b", "ignored-file"},
	                "b.example                     : 5000000000 bytes\t(1 hits)\n"
	                "a.example                     :        150 bytes\t(3 hits)\n"
	                "a-very-long-site-name.example.com:         50 bytes\t(1 hits)\n",
	                "", 0},
	        {{"-h"}, "", HELP, 1},
	        {{"-b", "-x"}, "", HOSTTALLY_PATH ": invalid option -- 'x'\n" + HELP, 1},
	};
	for (const auto &c : cases) {
		program_result r = run_tool(HOSTTALLY_PATH, c.args, log);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
	}
	program_result empty = run_tool(HOSTTALLY_PATH, {}, "");
	EXPECT_EQ(empty.out, "");
	EXPECT_EQ(empty.status, 0);
}

TEST(Hosttally, LongLinesAndLineEnds)
{
	std::string url(20000, 'u');
	// CR is dropped before the line is split, so both crlf.example lines count as one site: 2
	// hits, 20 bytes. The last line has no newline and still counts.
	std::string log = "1 2 3 4 10 GET http://x/" + url + " - DIRECT/long.example text/html\n" +
	        "1 2 3 4 10 GET http://x/ - DIRECT/crlf.example\r\n" +
	        "1 2 3 4 10 GET http://x/ - DIRECT/crlf.example\n" +
	        "1 2 3 4 10 GET http://x/ - DIRECT/last.example";
	program_result r = run_tool(HOSTTALLY_PATH, {}, log);
	EXPECT_EQ(r.out,
	        "crlf.example                  :     2 hit(s)\t(20 bytes)\n"
	        "last.example                  :     1 hit(s)\t(10 bytes)\n"
	        "long.example                  :     1 hit(s)\t(10 bytes)\n");
}

TEST(Hosttally, RealSquidLogAgainstAwk)
{
	temp_dir d;
	// The real log (every line of it is HIER_NONE/-: nothing to count), and
	// a larger one that mixes it with counted sites.
	std::string real = read_file(SQUID_DIR "/fail2ban_squid.log");
	ASSERT_FALSE(real.empty());
	std::string big;
	for (int i = 0; i < 500; i++)
		big += line("DIRECT/site" + std::to_string(i % 37) + ".example",
		               std::to_string(i * 7919)) +
		        real;
	for (const std::string *logp : {&real, &big}) {
		const std::string &log = *logp;
		write_file(d.file("access.log"), log);
		program_run awk;
		// awk applies the same rule: take the site after the first "/" of field 9, skip a leading
		// "-", and sum field 5.
		awk.argv = {"/bin/sh", "-c",
		        "awk '{ n = index($9, \"/\"); if (n == 0) next; s = substr($9, n + 1);"
		        " if (s ~ /^-/) next; h[s]++; b[s] += $5 }"
		        " END { for (s in h) printf \"%s %d %.0f\\n\", s, h[s], b[s] }' access.log | sort"};
		awk.cwd = d.path;
		program_result want = run_program(awk);
		program_run ours;
		// sed turns "name : N hit(s)\t(B bytes)" into "name N B", and both sides are sorted, so
		// output order does not matter.
		ours.argv = {"/bin/sh", "-c",
		        "'" HOSTTALLY_PATH
		        "' < access.log | sed 's/ *: */ /; s/ hit(s)\t(/ /; s/ bytes)$//' | sort"};
		ours.cwd = d.path;
		program_result got = run_program(ours);
		EXPECT_EQ(got.out, want.out);
		// The real log alone gives no output; mixing in counted sites must give some.
		EXPECT_EQ(got.out.empty(), logp == &real);
	}
}
