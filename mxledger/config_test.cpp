// The configuration file through the real dotconf library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.h"
#include "servers.h"
#include "temp_dir.h"

namespace {

// Frees and nulls the six keys that these tests read, because `config` is global and a read keeps
// whatever an earlier read left in any key its file does not name; without this, a value from an
// earlier test would leak into the next one's checks.
void clear_config()
{
	for (char **v :
	        {&config.mysql_hostname, &config.mysql_user, &config.mysql_pass, &config.mysql_db,
	                &config.mysql_table_smtp_logs, &config.mysql_table_pop_access}) {
		free(*v);
		*v = nullptr;
	}
}

// Maps a null field to "(absent)" so that EXPECT_EQ can compare a missing key as a string.
std::string value(const char *v)
{
	return v ? v : "(absent)";
}

} // namespace

TEST(Config, KeysInAnyCaseAndTheLastOccurrenceWins)
{
	temp_dir d;
	std::string path = d.file("orvane.conf");
	// The keys are matched case-insensitively, so MYSQL_USER sets the same field as mysql_user.
	// The later line replaces the earlier copy, leaving "second", and the quoted value keeps its
	// blank.
	write_file(path,
	        "# a comment\n"
	        "MYSQL_USER first\n"
	        "mysql_user second\n"
	        "Mysql_Pass \"with space\"\n"
	        "mysql_db mail\n"
	        "mysql_table_smtp_logs mail.delivery\n"
	        "mysql_table_pop_access pop\n");
	clear_config();
	ASSERT_TRUE(read_config(path.c_str()));
	EXPECT_EQ(value(config.mysql_user), "second");
	EXPECT_EQ(value(config.mysql_pass), "with space");
	EXPECT_EQ(value(config.mysql_db), "mail");
	EXPECT_EQ(value(config.mysql_table_smtp_logs), "mail.delivery");
	EXPECT_EQ(value(config.mysql_table_pop_access), "pop");
	// Null because clear_config emptied it and the file never names the key.
	EXPECT_EQ(value(config.mysql_hostname), "(absent)");
}

TEST(Config, Failures)
{
	temp_dir d;
	// A bare "mysql_user" reaches keep_value with no string, which sets callback_failed and ends
	// the read with false even though the next line is valid.
	write_file(d.file("novalue.conf"), "mysql_user\nmysql_db mail\n");
	mkdir(d.file("dir.conf").c_str(), 0700);
	// The three files fail in different places: the missing one at fopen, the directory at the
	// fstat check, and the value-less one inside the dotconf loop.
	for (const std::string &path :
	        {d.file("missing.conf"), d.file("novalue.conf"), d.file("dir.conf")}) {
		clear_config();
		EXPECT_FALSE(read_config(path.c_str())) << path;
	}
}

TEST(Config, PathFromTheEnvironment)
{
	// The variable is cleared first and last, so the surrounding environment neither sways this
	// test nor leaks into later ones.
	unsetenv("MXLEDGER_CONFIG");
	EXPECT_STREQ(config_path(), "/etc/orvane.conf");
	setenv("MXLEDGER_CONFIG", "/tmp/x.conf", 1);
	EXPECT_STREQ(config_path(), "/tmp/x.conf");
	unsetenv("MXLEDGER_CONFIG");
}

TEST(Config, TableNames)
{
	struct {
		const char *name;
		bool ok;
	} cases[] = {
	        {"delivery", true},
	        {"mail.delivery", true},
	        {"smtp_logs$2", true},
	        {"a234567890123456789012345678901234567890123456789012345678901234", true},
	        {"a2345678901234567890123456789012345678901234567890123456789012345", false},
	        {nullptr, false},
	        {"", false},
	        {".t", false},
	        {"db.", false},
	        {"a.b.c", false},
	        {"t; DROP TABLE x", false},
	        {"`t`", false},
	        {"t--", false},
	        {"t'", false},
	};
	// A part may hold 64 characters but not 65. For "a.b.c" the split happens at the first dot,
	// and "b.c" then fails on its dot.
	for (const auto &c : cases)
		EXPECT_EQ(valid_table_name(c.name), c.ok) << (c.name ? c.name : "null");
}

TEST(Config, ServerLists)
{
	struct {
		const char *text; // mysql_hostname; null: the key is absent
		std::vector<std::string> want; // "host|port" per entry; empty: rejected
	} cases[] = {
	        {nullptr, {"(default)|0"}}, {"localhost", {"localhost|0"}},
	        {"db.example:3307", {"db.example|3307"}},
	        {" a , b:1,[::1],[fe80::1]:65535 ", {"a|0", "b|1", "::1|0", "fe80::1|65535"}},
	        {"::1", {"::1|0"}}, // a bare IPv6 address, as a single entry always was
	        {"[::ffff:127.0.0.1]:3306", {"::ffff:127.0.0.1|3306"}}, {"", {}}, {"a,,b", {}},
	        {"a,", {}}, {"a:0", {}}, {"a:65536", {}}, {"a:33x", {}}, {"a:", {}}, {"[::1", {}},
	        {"[]:3306", {}}, {"[::1]x", {}}, {"a b", {}}, // a host name holds no blank
	        {"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p",
	                {"a|0", "b|0", "c|0", "d|0", "e|0", "f|0", "g|0", "h|0", "i|0", "j|0",
	                        "k|0", "l|0", "m|0", "n|0", "o|0", "p|0"}},
	        {"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", {}}, // more than the list holds
	};
	for (const auto &c : cases) {
		// A null case is passed on as nullptr, the absent key, which the cases expect to give one
		// default entry, while "" is expected to be rejected.
		std::string text = c.text ? c.text : "";
		server_list list;
		std::vector<std::string> got;
		if (parse_server_list(c.text ? text.data() : nullptr, &list))
			for (int i = 0; i < list.count; i++)
				got.push_back(std::string(list.entry[i].host ? list.entry[i].host
				                                             : "(default)") +
				        "|" + std::to_string(list.entry[i].port));
		EXPECT_EQ(got, c.want) << (c.text ? c.text : "(absent)");
	}
}
