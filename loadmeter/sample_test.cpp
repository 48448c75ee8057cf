// Sampling and the report over real /proc/stat texts.
#include <gtest/gtest.h>

#include <string>

#include "loadmeter.h"
#include "temp_dir.h"

namespace {

// The array is static and shared, so each fixture zeroes it again. shownames is set back to 1
// because a test may leave it at 0.
struct table {
	table()
	{
		static cpu_info entries[CPU_ENTRIES];
		cpu = entries;
		clear_cpu_info();
		shownames = 1;
	}
};

void sample(int s, const std::string &text)
{
	// The stream is opened read-only, so the cast never lets text be written.
	FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	read_cpu_times(in, s);
	fclose(in);
}

// What print_load writes on standard output.
std::string report()
{
	testing::internal::CaptureStdout();
	print_load();
	// Without the flush, printf output still held in the stdio buffer would miss the capture.
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

// A /proc/stat text of `cpus` CPUs; each counter is `base` plus its position.
std::string stat_text(int cpus, unsigned busy, unsigned idle, int counters = 10)
{
	auto line = [&](const std::string &name, unsigned b, unsigned i) {
		// busy goes in the user column and idle in the fourth (idle) column, with zeros in nice
		// and system. Zeros then pad the line to `counters` columns.
		std::string l = name + " " + std::to_string(b) + " 0 0 " + std::to_string(i);
		for (int k = 4; k < counters; k++)
			l += " 0";
		return l + "\n";
	};
	std::string t = line("cpu", busy * unsigned(cpus), idle * unsigned(cpus));
	for (int c = 0; c < cpus; c++)
		t += line("cpu" + std::to_string(c), busy, idle);
	// "intr" fails the "cpu" test in parse_record, which ends the reading of records.
	return t + "intr 1 2 3\nctxt 99\n";
}

} // namespace

// Each CPU's Δbusy is 3 and its Δidle 1, so 300/4 gives 75%, and the aggregate agrees. With 7
// columns the missing steal counts as 0. With 64 CPUs sample 0 stops once the 17 entries are full,
// and sample 1 skips cpu16 and beyond because they have no entry.
TEST(Sample, CountersPerLineAndCpuCounts)
{
	struct {
		int cpus, counters;
		size_t lines;
	} cases[] = {{2, 8, 3}, {2, 10, 3}, {2, 7, 3}, {16, 10, 17}, {64, 10, 17}};
	for (const auto &c : cases) {
		table t;
		sample(0, stat_text(c.cpus, 100, 100, c.counters));
		sample(1, stat_text(c.cpus, 103, 101, c.counters));
		std::string r = report();
		EXPECT_EQ(size_t(std::count(r.begin(), r.end(), '\n')), c.lines)
		        << c.cpus << " " << c.counters;
		EXPECT_EQ(r.substr(0, 9), "cpu 75%\nc") << r;
	}
}

// user, nice, system, iowait, irq, softirq and steal each rise by 1, so Δbusy is 7. Idle stays the
// same, so 700/7 gives 100%.
TEST(Sample, BusyCountsEverythingButIdle)
{
	table t;
	sample(0, "cpu 1 2 3 100 5 6 7 8 50 60\n");
	sample(1, "cpu 2 3 4 100 6 7 8 9 99 99\n"); // guest columns are ignored
	EXPECT_EQ(cpu[0].busy[1] - cpu[0].busy[0], 7u);
	EXPECT_EQ(report(), "cpu 100%\n");
}

// In the first case the aggregate has Δbusy 4 and Δidle 2, so 400/6 gives 66%, and cpu2 has 2 and
// 2, giving 50%. cpu1 lacks seen[1], and cpu3 has no entry.
TEST(Sample, PairsOfSamples)
{
	struct {
		const char *first, *second, *report;
	} cases[] = {
	        // cpu1 went offline, cpu3 came online: both are left out.
	        {"cpu 10 0 0 10\ncpu0 5 0 0 5\ncpu1 5 0 0 5\ncpu2 0 0 0 0\n",
	                "cpu 14 0 0 12\ncpu0 7 0 0 6\ncpu2 2 0 0 2\ncpu3 9 0 0 9\n",
	                "cpu 66%\ncpu0 66%\ncpu2 50%\n"},
	        // cpu1 came online between two others: cpu2 still counts.
	        {"cpu 10 0 0 10\ncpu0 5 0 0 5\ncpu2 5 0 0 5\n",
	                "cpu 14 0 0 12\ncpu0 7 0 0 6\ncpu1 1 0 0 1\ncpu2 7 0 0 6\n",
	                "cpu 66%\ncpu0 66%\ncpu2 66%\n"},
	        // cpu0 idle over the whole gap: no busy tick, idle ones.
	        {"cpu 10 0 0 10\ncpu0 5 0 0 5\n", "cpu 12 0 0 14\ncpu0 5 0 0 9\n",
	                "cpu 33%\ncpu0 0%\n"},
	};
	for (const auto &c : cases) {
		table t;
		sample(0, c.first);
		sample(1, c.second);
		EXPECT_EQ(report(), c.report) << c.second;
	}
}

// A single sample fills at most the 17 entries, so the 32-CPU text gives 17.
TEST(Sample, RealTexts)
{
	struct {
		const char *file;
		size_t lines;
	} cases[] = {
	        {"giltene_LoadMeter_proc_stat_32cpu", 17},
	        {"prometheus_procfs_fixtures_proc_stat", 9},
	        {"c9s_goprocinfo_linux_proc_stat", 9},
	        {"sysstat_tests_root1_proc_stat", 10},
	        {"sysstat_tests_root6_proc_stat", 11},
	};
	for (const auto &c : cases) {
		table t;
		std::string text = read_file(std::string(PROCSTAT_DIR "/") + c.file);
		ASSERT_FALSE(text.empty()) << c.file;
		sample(0, text);
		EXPECT_EQ(size_t(std::count_if(cpu, cpu + CPU_ENTRIES,
		                  [](const cpu_info &e) { return e.name[0] != '\0'; })),
		        c.lines)
		        << c.file;
	}
	// Two real samples with a CPU gone: cpu6 of the first is not in the second.
	table t;
	sample(0, read_file(PROCSTAT_DIR "/sysstat_tests_root1_proc_stat"));
	// Pairing is by name, so cpu7 still finds its entry after cpu6 drops out.
	sample(1, read_file(PROCSTAT_DIR "/sysstat_tests_root3_proc_stat"));
	std::string r = report();
	EXPECT_EQ(r.find("cpu6 "), std::string::npos) << r;
	EXPECT_NE(r.find("cpu7 "), std::string::npos) << r;
	EXPECT_EQ(r.find("error"), std::string::npos) << r;
}

TEST(Report, Percentages)
{
	struct {
		uint64_t dbusy, didle;
		unsigned want;
	} cases[] = {{3, 1, 75}, {1, 2, 33}, {2, 1, 66}, {5, 0, 100}, {0, 5, 0},
	        {50000000, 50000000, 50}}; // Δbusy × 100 past 2^32
	for (const auto &c : cases)
		EXPECT_EQ(busy_percent(c.dbusy, c.didle), c.want) << c.dbusy << "/" << c.didle;
}

// cpu0 has zero ticks, so the error line ends the report before cpu1. Sample 1 is then taken again
// over the same sample 0: cpu0 becomes Δbusy 1 and Δidle 0, giving 100%.
TEST(Report, ZeroTicksEndTheReportAndNamesCanBeHidden)
{
	table t;
	sample(0, "cpu 10 0 0 10\ncpu0 5 0 0 5\ncpu1 5 0 0 5\n");
	sample(1, "cpu 12 0 0 12\ncpu0 5 0 0 5\ncpu1 7 0 0 7\n");
	EXPECT_EQ(report(), "cpu 50%\nerror, possible too small gap\n");
	shownames = 0;
	sample(1, "cpu 12 0 0 12\ncpu0 6 0 0 5\ncpu1 7 0 0 7\n");
	EXPECT_EQ(report(), " 50%\n 100%\n 50%\n");
}

TEST(Report, CounterWrapAndLongWord)
{
	table t;
	// Counters are kept mod 2^32: busy becomes 2 - 4294967295, which is 3, and idle 0 -
	// 4294967290, which is 6, so 300/9 gives 33%. The long name is cut to 7 characters.
	sample(0, "cpu 4294967295 0 0 4294967290\ncpu0123456789 1 0 0 1\n");
	sample(1, "cpu 4294967298 0 0 4294967296\ncpu0123456789 2 0 0 2\n");
	EXPECT_EQ(report(), "cpu 33%\ncpu0123 50%\n");
}

TEST(Report, NoSampleNoLines)
{
	table t;
	// With an empty table, sample 1 finds no entry for "cpu", so nothing is recorded and no line
	// prints.
	sample(1, "cpu 1 0 0 1\n");
	EXPECT_EQ(report(), "");
}
