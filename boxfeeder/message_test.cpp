// The date text and one message into a mailbox file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "boxfeeder.h"
#include "temp_dir.h"

TEST(DateText, ScannedAndFallback)
{
	setenv("TZ", "UTC", 1);
	tzset();
	const time_t jan6 = 1231232707; // Tue Jan  6 09:05:07 2009 UTC
	struct {
		const char *value;
		const char *want;
	} cases[] = {
	        {"Tue, 6 Jan 2009 09:05:07 +0300", "Tue Jan  6 09:05:07 2009"},
	        {"Tue, 06 Jan 2009 09:05:07 +0300", "Tue Jan 06 09:05:07 2009"},
	        {"Mon,2 May 2005 16:07:05 -0600", "Mon May  2 16:07:05 2005"},
	        {"Wed, 15 Dec 2010    59:10 -0500",
	                "Wed Dec 15    59:10 2010"}, // as the scan reads it
	        {"23 Oct 2003 22:40:49 -0700", "Tue Jan  6 09:05:07 2009"}, // no weekday
	        {"Tue, 6 Jan 2009", "Tue Jan  6 09:05:07 2009"}, // cut short
	        {"", "Tue Jan  6 09:05:07 2009"},
	        {nullptr, "Tue Jan  6 09:05:07 2009"}, // no Date: line
	};
	for (const auto &c : cases) {
		char out[DATE_SIZE];
		date_text(c.value, jan6, out);
		EXPECT_STREQ(out, c.want) << (c.value ? c.value : "null");
		EXPECT_EQ(strlen(out), 24u);
	}
}

TEST(Convert, OneMessageIntoAMailbox)
{
	temp_dir d;
	write_file(d.file("box"), "old\n");
	write_file(d.file("msg.1"),
	        "Date: Tue, 6 Jan 2009 09:05:07 +0300\r\nFrom: postmaster\r\nSubject: test\r\n\r\nbody\r\n");
	static mbox m;
	ASSERT_TRUE(mbox_open(&m, d.file("box").c_str()));
	FILE *in = fopen(d.file("msg.1").c_str(), "r");
	EXPECT_EQ(convert_message(in, &m), COPIED);
	fclose(in);
	mbox_close(&m);
	EXPECT_EQ(read_file(d.file("box")),
	        "old\nFrom postmaster  Tue Jan  6 09:05:07 2009\nDate: Tue, 6 Jan 2009 09:05:07 +0300\n"
	        "From: postmaster\nSubject: test\n\nbody\n\n");
}
