// Counting, the merge sort and its links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "hosttally.h"
#include "sites_testing.h"
#include "temp_dir.h"

namespace {

struct site {
	std::string name;
	uint64_t hits, bytes;
	bool operator==(const site &) const = default;
};

std::vector<site> listed()
{
	std::vector<site> out;
	for (PSITE_DESCR s = site_list; s; s = s->next_site)
		out.push_back({s->site_name, s->hit_count, s->bytes});
	return out;
}

// Every record once, prev and next consistent.
void check_links(size_t want)
{
	size_t n = 0;
	PSITE_DESCR prev = nullptr;
	for (PSITE_DESCR s = site_list; s; s = s->next_site, n++) {
		ASSERT_EQ(s->prev_site, prev);
		prev = s;
	}
	EXPECT_EQ(n, want);
}

void count(const std::string &line)
{
	parse_line(line.data(), line.data() + line.size());
}

std::string squid(const std::string &peer, const std::string &bytes = "100")
{
	return "1286536308.779    180 192.168.1.2 TCP_MISS/200 " + bytes +
	        " GET http://x.example/ - " + peer + " text/html";
}

} // namespace

TEST(Sites, LinesThatCountAndLinesThatDoNot)
{
	reset_sites();
	sort_by_bytes = 0;
	count(squid("DIRECT/a.example", "100"));
	count(squid("DIRECT/a.example", "0"));
	count(squid("DIRECT/a.example", "50"));
	count(squid("NONE/-", "999")); // no host contacted
	count(squid("DIRECT", "999")); // no "/"
	count("1286536308.779 180 192.168.1.2 TCP_MISS/200 5 GET http://x/ -"); // 8 fields
	count("");
	count(squid("DIRECT/A.example", "7")); // letter case counts
	count("   1  2 3 4  -12x 6 7 8 FIRST_UP/b.example"); // the last field, leading blanks
	count(squid("DIRECT/c.example", "abc"));
	// Two names of one hash value and one length are two sites.
	count(squid("DIRECT/site229599.example", "1"));
	count(squid("DIRECT/site432382.example", "2"));
	EXPECT_EQ(listed(),
	        (std::vector<site>{{"site432382.example", 1, 2}, {"site229599.example", 1, 1},
	                {"c.example", 1, 0}, {"b.example", 1, uint64_t(-12)}, {"A.example", 1, 7},
	                {"a.example", 3, 150}}));
}

TEST(Sites, LinesAndNamesLongerThanTheBuffers)
{
	// A line past the reader's first buffer (1 MiB), its site past the
	// record allocator's block (1 MiB), then an ordinary line.
	reset_sites();
	std::string huge(1536 * 1024, 'h');
	temp_dir d;
	write_file(d.file("access.log"),
	        squid("DIRECT/" + huge, "5") + "\n" + squid("DIRECT/a.example", "7") + "\n");
	int fd = open(d.file("access.log").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	parse_access_fd(fd);
	close(fd);
	EXPECT_EQ(listed(), (std::vector<site>{{"a.example", 1, 7}, {huge, 1, 5}}));
}

TEST(Sort, DescendingWithLaterFirstAmongEquals)
{
	struct {
		uint8_t by_bytes;
		std::vector<std::string> want;
	} cases[] = {{0, {"d", "b", "c", "a"}}, {1, {"c", "d", "b", "a"}}};
	for (const auto &c : cases) {
		reset_sites();
		sort_by_bytes = c.by_bytes;
		// First seen: a, b, c, d. Hits: a 1, b 2, c 1, d 2. Bytes: a 1, b 5, c 9, d 5.
		insert_in_list(1, "a", 1);
		insert_in_list(2, "b", 1);
		insert_in_list(9, "c", 1);
		insert_in_list(3, "d", 1);
		insert_in_list(3, "b", 1);
		insert_in_list(2, "d", 1);
		sort_list();
		std::vector<std::string> got;
		for (const site &s : listed())
			got.push_back(s.name);
		EXPECT_EQ(got, c.want);
		check_links(4);
	}
}

TEST(Sort, ManySitesAgainstAStableReference)
{
	std::mt19937 rng(7);
	for (size_t n : {0, 1, 2, 3, 1000, 54321}) {
		reset_sites();
		sort_by_bytes = 0;
		for (size_t i = 0; i < n * 3; i++) {
			// Appended, not "s" + ...: GCC 12 warns falsely of overlapping
			// copies in that operator+ at -O2.
			std::string name = "s";
			name += std::to_string(rng() % (n + 1));
			insert_in_list(int64_t(rng() % 100000), name.data(), name.size());
		}
		std::vector<site> before = listed();
		std::stable_sort(before.begin(), before.end(),
		        [](const site &a, const site &b) { return a.hits > b.hits; });
		sort_list();
		EXPECT_EQ(listed(), before) << n;
		check_links(before.size());
	}
}

TEST(Sites, TotalsPast32Bits)
{
	reset_sites();
	for (int i = 0; i < 3; i++)
		insert_in_list(int64_t(3000000000), "big", 3);
	ASSERT_NE(site_list, nullptr);
	EXPECT_EQ(site_list->bytes, 9000000000u);
}

TEST(Sites, ResetReleasesEveryBlock)
{
	// Found by fuzzing: forgetting the sites kept their blocks allocated.
	// The heap in use must come back to where it was after each reset (the
	// sanitized build, whose allocator mallinfo2 does not see, has its
	// leak check for the same).
	reset_sites();
	size_t base = mallinfo2().uordblks;
	for (int round = 0; round < 3; round++) {
		for (int i = 0; i < 30000; i++) {
			std::string name = "site" + std::to_string(i) + ".example";
			insert_in_list(1, name.data(), name.size());
		}
		int fd = open(FUZZ_DIR "/hosttally-reset-leak", O_RDONLY);
		ASSERT_GE(fd, 0);
		parse_access_fd(fd);
		close(fd);
		reset_sites();
		EXPECT_EQ(site_list, nullptr);
		// 30,000 sites take megabytes of records; a little slack for the
		// test framework's own allocations.
		EXPECT_LT(mallinfo2().uordblks, base + 64 * 1024) << "round " << round;
	}
}
