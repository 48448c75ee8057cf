// boxfeeder as an administrator runs it: real directories, files, locks.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "run_program.h"
#include "temp_dir.h"

namespace {

const std::string EXAMPLE = "Date: Tue, 6 Jan 2009 09:05:07 +0300\r\nFrom: postmaster\r\n"
                            "Subject: test\r\n\r\nbody\r\n";
const std::string EXAMPLE_ENTRY = "From postmaster  Tue Jan  6 09:05:07 2009\n"
                                  "Date: Tue, 6 Jan 2009 09:05:07 +0300\nFrom: postmaster\n"
                                  "Subject: test\n\nbody\n\n";

// boxfeeder in the fixed time zone that the expected From lines are written in.
program_result boxfeeder(const std::vector<std::string> &args, const std::string &cwd = "")
{
	return run_tool(BOXFEEDER_PATH, args, "", {"TZ=UTC"}, cwd);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::string usage_cp1251()
{
	program_run iconv;
	iconv.argv = {"/usr/bin/iconv", "-f", "UTF-8", "-t", "CP1251"};
	iconv.stdin_text =
	        "Использование:\n"
	        "boxfeeder -d имя_каталога -f имя_файла\n"
	        "имя_каталога - каталог, в котором происходит поиск msg. - файлов, созданных\n"
	        "               libmilter-фильтром \"Sample\" для sendmail\n"
	        "имя_файла - почтовый ящик, куда будет осуществляться вывод\n";
	program_result r = run_program(iconv);
	EXPECT_EQ(r.status, 0);
	return r.out;
}

struct spool {
	temp_dir d;
	std::string dir = d.file("spool"), box = d.file("mbox");
	spool() { mkdir(dir.c_str(), 0700); }
	void add(const std::string &name, const std::string &text)
	{
		write_file(dir + "/" + name, text);
	}
	program_result run() { return boxfeeder({"-d", dir, "-f", box}); }
};

} // namespace

TEST(Boxfeeder, WorkedExample)
{
	spool s;
	s.add("msg.1", EXAMPLE);
	program_result r = s.run();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Working...\n" + s.dir + "/msg.1\ndone.\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(s.box), EXAMPLE_ENTRY);
	EXPECT_FALSE(exists(s.dir + "/msg.1"));
}

TEST(Boxfeeder, OptionErrors)
{
	temp_dir d;
	std::string usage = usage_cp1251();
	ASSERT_FALSE(usage.empty());
	std::string box = d.file("box");
	struct {
		std::vector<std::string> args;
		std::string out, err;
		int status;
	} cases[] = {
	        {{}, usage,
	                "Can't alloc memory for destination file name\nor destination not defined\n",
	                6},
	        {{"-d", d.path}, usage,
	                "Can't alloc memory for destination file name\nor destination not defined\n",
	                6},
	        {{"-f", box}, usage, "Can't alloc memory\nor work directory not defined\n", 7},
	        {{"-d", d.path, "-f", ""}, "", "Illegal destination file: \n", 6},
	        {{"-f", "", "-x"}, "", "Illegal destination file: \n", 6},
	        {{"-d", "", "-f", box}, "", "Illegal directory: \n", 7},
	        {{"-x", "-f", box}, "",
	                BOXFEEDER_PATH ": invalid option -- 'x'\nIllegal argument: ?\n", 8},
	        {{"-d", d.path, "-f"}, "",
	                BOXFEEDER_PATH
	                ": option requires an argument -- 'f'\nIllegal argument: ?\n",
	                8},
	};
	for (const auto &c : cases) {
		program_result r = boxfeeder(c.args);
		EXPECT_EQ(r.out, c.out) << c.args.size();
		EXPECT_EQ(r.err, c.err) << c.args.size();
		EXPECT_EQ(r.status, c.status) << c.args.size();
		EXPECT_FALSE(exists(box));
	}
}

TEST(Boxfeeder, TrailingSlashesAndLastOptionWins)
{
	spool s;
	s.add("msg.1", EXAMPLE);
	program_result r = boxfeeder({"-f", s.d.file("first"), "-d", s.dir + "/", "-f", s.box});
	EXPECT_EQ(r.out, "Working...\n" + s.dir + "/msg.1\ndone.\n");
	EXPECT_FALSE(exists(s.d.file("first")));
	s.add("msg.2", EXAMPLE);
	r = boxfeeder({"-d", s.dir + "//", "-f", s.box});
	EXPECT_EQ(r.out, "Working...\n" + s.dir + "//msg.2\ndone.\n");
	EXPECT_EQ(read_file(s.box), EXAMPLE_ENTRY + EXAMPLE_ENTRY);
}

TEST(Boxfeeder, WhichEntriesAreMessageFiles)
{
	spool s;
	for (const char *name : {"MSG.1", "xmsg.1", "msg", "other"})
		s.add(name, EXAMPLE);
	s.add("msg.", EXAMPLE);
	s.add("msg.nofrom", "Date: Tue, 6 Jan 2009 09:05:07 +0300\nfrom: lower\n From: indented\n");
	s.add("msg.empty", "");
	program_result r = s.run();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(s.box), EXAMPLE_ENTRY);
	EXPECT_FALSE(exists(s.dir + "/msg."));
	for (const char *name : {"MSG.1", "xmsg.1", "msg", "other", "msg.nofrom", "msg.empty"})
		EXPECT_TRUE(exists(s.dir + "/" + name)) << name;
	std::string nofrom = "File '" + s.dir + "/msg.nofrom' isn't a message file\n";
	std::string empty = "File '" + s.dir + "/msg.empty' isn't a message file\n";
	EXPECT_NE(r.err.find(nofrom), std::string::npos);
	EXPECT_NE(r.err.find(empty), std::string::npos);
	EXPECT_EQ(r.err.size(), nofrom.size() + empty.size());
}

TEST(Boxfeeder, LinesAndLineEnds)
{
	struct {
		std::string text, entry;
	} cases[] = {
	        // Sender from the body; a lone CR cuts its line; no line end at the end.
	        {"Subject: x\n\nFrom: body@x\nab\rcd\nlast",
	                "From body@x  Tue Jan  6 09:05:07 2009\nSubject: x\n\nFrom: body@x\nab\nlast\n\n"},
	        // "From:" alone; only the first From: and Date: count; "From " copied unchanged.
	        {"From:\nDate: Tue, 06 Jan 2009 09:05:07 +0300\nFrom: second\nDate: Wed, 7 Jan 2009 10:00:00 +0000\n\nFrom here\n",
	                "From   Tue Jan 06 09:05:07 2009\nFrom:\nDate: Tue, 06 Jan 2009 09:05:07 +0300\nFrom: second\n"
	                "Date: Wed, 7 Jan 2009 10:00:00 +0000\n\nFrom here\n\n"},
	        // A folded From: gives its first line only.
	        {"From: =?utf-8?Q?a?=\r\n <a@x>\r\nDate: Tue, 6 Jan 2009 09:05:07 +0300\r\n",
	                "From =?utf-8?Q?a?=  Tue Jan  6 09:05:07 2009\nFrom: =?utf-8?Q?a?=\n <a@x>\n"
	                "Date: Tue, 6 Jan 2009 09:05:07 +0300\n\n"},
	};
	for (const auto &c : cases) {
		spool s;
		s.add("msg.1", c.text);
		utimbuf t = {1231232707, 1231232707}; // for the entry without a date
		utime((s.dir + "/msg.1").c_str(), &t);
		program_result r = s.run();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(read_file(s.box), c.entry);
	}
	// A 40000-byte line becomes lines of 32767 and 7233 bytes.
	spool s;
	std::string big(40000, 'b');
	s.add("msg.1", EXAMPLE + big + "\n");
	write_file(s.box, "kept\n");
	s.run();
	EXPECT_EQ(read_file(s.box),
	        "kept\n" + EXAMPLE_ENTRY.substr(0, EXAMPLE_ENTRY.size() - 1) +
	                std::string(32767, 'b') + "\n" + std::string(7233, 'b') + "\n\n");
}

TEST(Boxfeeder, NoDateUsesTheFileTime)
{
	spool s;
	s.add("msg.1", "From: a@x\n\nhi\n");
	s.add("msg.2", "From: b@x\nDate: 23 Oct 2003 22:40:49 -0700\n");
	utimbuf t = {1231232707, 1231232707};
	utime((s.dir + "/msg.1").c_str(), &t);
	utime((s.dir + "/msg.2").c_str(), &t);
	EXPECT_EQ(s.run().status, 0);
	std::string box = read_file(s.box);
	EXPECT_NE(box.find("From a@x  Tue Jan  6 09:05:07 2009\nFrom: a@x\n\nhi\n\n"),
	        std::string::npos)
	        << box;
	EXPECT_NE(box.find("From b@x  Tue Jan  6 09:05:07 2009\nFrom: b@x\nDate: 23 Oct"),
	        std::string::npos)
	        << box;
}

TEST(Boxfeeder, FailuresThatEndOrSkip)
{
	// A directory named like a message file: reported, kept, the run goes on.
	spool s;
	mkdir((s.dir + "/msg.d").c_str(), 0700);
	program_result r = s.run();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Can't read message file: " + s.dir + "/msg.d\n");
	EXPECT_TRUE(exists(s.dir + "/msg.d"));
	EXPECT_EQ(read_file(s.box), "");

	// A missing work directory: the mailbox is opened first.
	r = boxfeeder({"-d", s.d.file("none"), "-f", s.d.file("new-box")});
	EXPECT_EQ(r.status, 9);
	EXPECT_EQ(r.out, "Working...\n");
	EXPECT_EQ(r.err, "Can't open directory: " + s.d.file("none") + "\n");
	EXPECT_TRUE(exists(s.d.file("new-box")));

	// A mailbox that cannot be opened.
	r = boxfeeder({"-d", s.dir, "-f", s.d.file("none/box")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't open file: " + s.d.file("none/box") + "\n");
	EXPECT_EQ(r.out, "");
}

TEST(Boxfeeder, UnopenableMessageEndsTheRun)
{
	spool s;
	for (int i = 0; i < 5; i++)
		s.add("msg." + std::to_string(i), EXAMPLE);
	ASSERT_EQ(symlink("/nonexistent", (s.dir + "/msg.x").c_str()), 0);
	program_result r = s.run();
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err, "Can't open message file: " + s.dir + "/msg.x\n");
	// Files met before it are copied and gone; it and the rest stay.
	size_t before = r.out.find(s.dir + "/msg.x\n");
	ASSERT_NE(before, std::string::npos);
	EXPECT_EQ(r.out.find("done."), std::string::npos);
	int copied = 0;
	for (int i = 0; i < 5; i++) {
		bool met = r.out.substr(0, before).find("/msg." + std::to_string(i) + "\n") !=
		        std::string::npos;
		EXPECT_EQ(exists(s.dir + "/msg." + std::to_string(i)), !met);
		copied += met;
	}
	std::string want;
	for (int i = 0; i < copied; i++)
		want += EXAMPLE_ENTRY;
	EXPECT_EQ(read_file(s.box), want);
}

TEST(Boxfeeder, FullMailboxLosesNothing)
{
	spool s;
	s.add("msg.1", EXAMPLE);
	program_result r = boxfeeder({"-d", s.dir, "-f", "/dev/full"});
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't write to file: /dev/full\n");
	EXPECT_TRUE(exists(s.dir + "/msg.1"));

	// A small file system that fills up in the middle of an entry.
	temp_dir fs;
	if (mount("tmpfs", fs.path.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a tmpfs here";
	std::string box = fs.file("mbox");
	write_file(box, "before\n");
	std::string filler(40 << 10, 'f');
	write_file(fs.file("filler"), filler);
	spool t;
	t.add("msg.2", EXAMPLE + std::string(30000, 'z') + "\n");
	r = boxfeeder({"-d", t.dir, "-f", box});
	std::string after = read_file(box);
	umount(fs.path.c_str());
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't write to file: " + box + "\n");
	EXPECT_EQ(after, "before\n");
	EXPECT_TRUE(exists(t.dir + "/msg.2"));
}

TEST(Boxfeeder, WaitsForTheMailboxLock)
{
	spool s;
	s.add("msg.1", EXAMPLE);
	write_file(s.box, "");
	int fd = open(s.box.c_str(), O_RDWR);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
	program_run run;
	run.argv = {BOXFEEDER_PATH, "-d", s.dir, "-f", s.box};
	spawned_program child = spawn_program(run);
	usleep(700 * 1000);
	EXPECT_EQ(read_file(s.box), "");
	EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0); // still waiting
	fl.l_type = F_UNLCK;
	fcntl(fd, F_SETLK, &fl);
	close(fd);
	program_result r = finish_program(child);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(s.box), EXAMPLE_ENTRY);
}

namespace {

// The name of the first "msg." entry in `dir`'s own listing order.
std::string first_listed(const std::string &dir)
{
	std::string name;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (strncmp(e->d_name, "msg.", 4) == 0) {
				name = e->d_name;
				break;
			}
		closedir(d);
	}
	return name;
}

} // namespace

TEST(Boxfeeder, LockIsFreeBetweenEntries)
{
	// A message file that is a FIFO with no writer blocks the run where
	// boxfeeder opens it. Named so that the directory lists it after a
	// regular message, it holds the run after a commit, when the mailbox
	// must be free for a mail reader or the delivery agent.
	spool s;
	for (const char *name : {"msg.r0", "msg.r1", "msg.r2"})
		s.add(name, EXAMPLE);
	std::string fifo;
	for (int i = 0; i < 50 && fifo.empty(); i++) {
		std::string name = "msg.f" + std::to_string(i);
		ASSERT_EQ(mkfifo((s.dir + "/" + name).c_str(), 0600), 0);
		if (first_listed(s.dir) != name)
			fifo = s.dir + "/" + name;
		else
			unlink((s.dir + "/" + name).c_str());
	}
	ASSERT_FALSE(fifo.empty());
	program_run run;
	run.argv = {BOXFEEDER_PATH, "-d", s.dir, "-f", s.box};
	run.env = environment_with({"TZ=UTC"});
	spawned_program child = spawn_program(run);
	std::string out;
	ASSERT_TRUE(read_until(child.out_fd, out, fifo + "\n", 10)) << out;
	usleep(100 * 1000); // now blocked opening the FIFO
	EXPECT_EQ(read_file(s.box).substr(0, EXAMPLE_ENTRY.size()), EXAMPLE_ENTRY);
	int fd = open(s.box.c_str(), O_RDWR);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	EXPECT_EQ(fcntl(fd, F_SETLK, &fl), 0) << strerror(errno);
	close(fd); // the test's own lock goes with it
	// An empty FIFO is no message: reported, and the run goes on.
	close(open(fifo.c_str(), O_WRONLY));
	program_result r = finish_program(child);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "File '" + fifo + "' isn't a message file\n");
	EXPECT_EQ(read_file(s.box), EXAMPLE_ENTRY + EXAMPLE_ENTRY + EXAMPLE_ENTRY);
}

TEST(Boxfeeder, KilledAtRandomLosesNothing)
{
	std::mt19937 rng(20261208);
	for (int round = 0; round < 4; round++) {
		spool s;
		const int N = 1000;
		std::vector<std::string> entries(N);
		for (int i = 0; i < N; i++) {
			std::string id = std::to_string(i);
			s.add("msg." + id,
			        "From: s" + id +
			                "@x\nDate: Tue, 6 Jan 2009 09:05:07 +0300\n\nbody " + id +
			                "\n");
			entries[i] = "From s" + id + "@x  Tue Jan  6 09:05:07 2009\nFrom: s" + id +
			        "@x\nDate: Tue, 6 Jan 2009 09:05:07 +0300\n\nbody " + id + "\n\n";
		}
		program_run run;
		run.argv = {BOXFEEDER_PATH, "-d", s.dir, "-f", s.box};
		spawned_program child = spawn_program(run);
		usleep(useconds_t(rng() % 400000));
		kill(child.pid, SIGKILL);
		finish_program(child);
		// The mailbox is whole entries only; each message is there or a file.
		std::string box = read_file(s.box);
		std::vector<bool> in_box(N);
		size_t p = 0;
		while (p < box.size()) {
			size_t at = box.find("\nbody ", p);
			ASSERT_NE(at, std::string::npos) << "half entry at " << p;
			int id = std::stoi(box.substr(at + 6));
			ASSERT_EQ(box.compare(p, entries[id].size(), entries[id]), 0)
			        << "entry " << id;
			in_box[id] = true;
			p += entries[id].size();
		}
		for (int i = 0; i < N; i++)
			EXPECT_TRUE(in_box[i] || exists(s.dir + "/msg." + std::to_string(i))) << i;
	}
}

TEST(Boxfeeder, RealMessages)
{
	spool s;
	const char *files[] = {"mikel_mail_plain_emails_basic_email.eml",
	        "mikel_mail_plain_emails_raw_email.eml",
	        "mikel_mail_attachment_emails_attachment_only_email.eml",
	        "mikel_mail_error_emails_cant_parse_from.eml", "mikel_mail_rfc2822_example13.eml",
	        "mikel_mail_error_emails_bad_subject.eml"};
	for (const char *f : files)
		s.add(std::string("msg.") + f, read_file(std::string(MAIL_DIR "/") + f));
	program_result r = s.run();
	EXPECT_EQ(r.status, 0);
	std::string box = read_file(s.box);
	EXPECT_EQ(box.find('\r'), std::string::npos);
	// Every entry starts with a From line of sender, two blanks and a 24-byte date.
	size_t entries = 0;
	for (size_t p = 0; (p = box.find("From ", p)) != std::string::npos; p++) {
		if (p != 0 && box.compare(p - 2, 2, "\n\n") != 0)
			continue;
		size_t eol = box.find('\n', p);
		std::string line = box.substr(p, eol - p);
		size_t gap = line.rfind("  ", line.size() - 20);
		if (gap == std::string::npos || line.size() - gap - 2 != 24)
			continue;
		entries++;
	}
	// example13 has no From: header, so it stays.
	EXPECT_EQ(entries, 5u);
	EXPECT_TRUE(exists(s.dir + "/msg.mikel_mail_rfc2822_example13.eml"));
}

namespace {

// boxfeeder with every fsync failing (ASan would insist on coming first
// among the preloaded libraries; the shim defines nothing it needs).
program_run with_failing_fsync(const spool &s)
{
	program_run run;
	run.argv = {BOXFEEDER_PATH, "-d", s.dir, "-f", s.box};
	run.env = environment_with(
	        {"TZ=UTC", "LD_PRELOAD=" FSYNC_EIO_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"});
	return run;
}

} // namespace

TEST(Boxfeeder, EntryThatCannotBeMadeDurableIsCutOff)
{
	spool s;
	write_file(s.box, "old\n");
	s.add("msg.1", EXAMPLE);
	program_run run = with_failing_fsync(s);
	std::string calls = s.d.file("calls");
	run.env.push_back("FSYNC_EIO_LOG=" + calls);
	program_result r = run_program(run);
	EXPECT_EQ(r.status, 10);
	EXPECT_EQ(r.err, "Can't write to file: " + s.box + "\n");
	EXPECT_EQ(read_file(s.box), "old\n");
	EXPECT_TRUE(exists(s.dir + "/msg.1"));
	// The cut is synced before the lock goes, or the half entry could come
	// back after a crash.
	EXPECT_EQ(read_file(calls), "fsync\nftruncate\nfsync\nunlock\n");
}

TEST(Boxfeeder, CutOffKeepsWhatAnotherWriterAppended)
{
	// Another writer holds the lock while boxfeeder waits for it, appends,
	// and lets go; boxfeeder's entry then fails. Cutting it off must leave
	// the other writer's bytes, which came after boxfeeder opened the file.
	spool s;
	write_file(s.box, "old\n");
	s.add("msg.1", EXAMPLE);
	int other = open(s.box.c_str(), O_WRONLY | O_APPEND);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	ASSERT_EQ(fcntl(other, F_SETLK, &fl), 0);
	spawned_program child = spawn_program(with_failing_fsync(s));
	std::string out;
	ASSERT_TRUE(read_until(child.out_fd, out, "msg.1\n", 10)) << out;
	usleep(300 * 1000); // boxfeeder now waits for the lock
	ASSERT_EQ(write(other, "OTHER\n", 6), 6);
	fl.l_type = F_UNLCK;
	ASSERT_EQ(fcntl(other, F_SETLK, &fl), 0);
	program_result r = finish_program(child);
	close(other);
	EXPECT_EQ(r.status, 10) << r.err;
	EXPECT_EQ(read_file(s.box), "old\nOTHER\n");
	EXPECT_TRUE(exists(s.dir + "/msg.1"));
}
