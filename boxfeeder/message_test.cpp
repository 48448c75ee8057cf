// The date text and one message into a mailbox file.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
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
	        {"Fri, 13 Feb 2009 23:31:30", "Fri Feb 13 23:31:30 2009"}, // no zone: its own date
	        {"", "Tue Jan  6 09:05:07 2009"},
	        {nullptr, "Tue Jan  6 09:05:07 2009"}, // no Date: line
	};
	for (const auto &c : cases) {
		char out[DATE_SIZE];
		date_text(c.value, jan6, out);
		EXPECT_STREQ(out, c.want) << (c.value ? c.value : "null");
		EXPECT_EQ(strlen(out), 24u);
	}
	// The fallback is the file's time in the host's zone, not in UTC.
	setenv("TZ", "XST-9", 1);
	tzset();
	char out[DATE_SIZE];
	date_text(nullptr, jan6, out);
	EXPECT_STREQ(out, "Tue Jan  6 18:05:07 2009");
	setenv("TZ", "UTC", 1);
	tzset();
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

namespace {

// A message file whose third pass (the copy) fails with EIO halfway.
struct failing_file {
	std::string text;
	size_t pos = 0, fail_at = 0;
	int pass = 1;
};

ssize_t read_failing(void *cookie, char *buf, size_t size)
{
	failing_file *f = static_cast<failing_file *>(cookie);
	size_t end = f->pass == 3 ? f->fail_at : f->text.size();
	if (f->pos >= end) {
		errno = EIO;
		return f->pass == 3 ? -1 : 0;
	}
	size_t n = std::min(size, end - f->pos);
	memcpy(buf, f->text.data() + f->pos, n);
	f->pos += n;
	return ssize_t(n);
}

int seek_failing(void *cookie, off64_t *off, int whence)
{
	failing_file *f = static_cast<failing_file *>(cookie);
	if (*off != 0 || whence != SEEK_SET)
		return -1;
	f->pos = 0;
	f->pass++;
	return 0;
}

} // namespace

TEST(Convert, ReadErrorInTheCopyLeavesTheMailboxAsItWas)
{
	temp_dir d;
	write_file(d.file("box"), "old\n");
	// Longer than the mailbox's buffer: part of the entry reaches the file
	// before the read fails.
	failing_file f;
	f.text = "From: a@b\nDate: Tue, 6 Jan 2009 09:05:07 +0300\n\n";
	while (f.text.size() < 300000)
		f.text += std::string(99, 'x') + "\n";
	f.fail_at = 200000;
	FILE *in = fopencookie(&f, "r", {read_failing, nullptr, seek_failing, nullptr});
	static mbox m;
	ASSERT_TRUE(mbox_open(&m, d.file("box").c_str()));
	EXPECT_EQ(convert_message(in, &m), READ_FAILED);
	fclose(in);
	EXPECT_EQ(f.pass, 3);
	// The lock is free again: another process can take it. (Checked first:
	// closing any descriptor of the file would drop this process's locks.)
	pid_t child = fork();
	if (child == 0) {
		int fd = open(d.file("box").c_str(), O_RDWR);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		_exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
	}
	int status = -1;
	waitpid(child, &status, 0);
	EXPECT_EQ(status, 0);
	mbox_close(&m);
	EXPECT_EQ(read_file(d.file("box")), "old\n");
}
