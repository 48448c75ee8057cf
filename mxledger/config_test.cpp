// The configuration file through the real dotconf library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.h"
#include "temp_dir.h"

namespace {

void clear_config()
{
	for (char **v :
	        {&config.mysql_hostname, &config.mysql_user, &config.mysql_pass, &config.mysql_db,
	                &config.mysql_table_smtp_logs, &config.mysql_table_pop_access}) {
		free(*v);
		*v = nullptr;
	}
}

std::string value(const char *v)
{
	return v ? v : "(absent)";
}

} // namespace

TEST(Config, KeysInAnyCaseAndTheLastOccurrenceWins)
{
	temp_dir d;
	std::string path = d.file("orvane.conf");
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
	EXPECT_EQ(value(config.mysql_hostname), "(absent)");
}

TEST(Config, Failures)
{
	temp_dir d;
	write_file(d.file("novalue.conf"), "mysql_user\nmysql_db mail\n");
	mkdir(d.file("dir.conf").c_str(), 0700);
	for (const std::string &path :
	        {d.file("missing.conf"), d.file("novalue.conf"), d.file("dir.conf")}) {
		clear_config();
		EXPECT_FALSE(read_config(path.c_str())) << path;
	}
}

TEST(Config, PathFromTheEnvironment)
{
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
	for (const auto &c : cases)
		EXPECT_EQ(valid_table_name(c.name), c.ok) << (c.name ? c.name : "null");
}
