// boxfeeder -d work-directory -f destination-file
// Appends every "msg." file of the work directory to the mbox mailbox and
// deletes it. The exit statuses are named below.
//
// Failures: every failure is reported and its exit status chosen in
// parse_options, run or copy_messages, and returned up to main, which exits;
// no other function ends the program.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "boxfeeder.h"

// The numbers are what scripts and units see; 5 is not used.
enum exit_status {
	DONE = 0,
	MAILBOX_NOT_OPENED = 1,
	NO_MEMORY_FOR_PATH = 2,
	MESSAGE_NOT_OPENED = 3,
	NO_MEMORY_FOR_MESSAGE = 4,
	NO_DESTINATION = 6, // -f missing or empty
	NO_WORK_DIRECTORY = 7, // -d missing or empty
	WRONG_OPTION = 8,
	WORK_DIRECTORY_NOT_OPENED = 9,
	MAILBOX_WRITE_FAILED = 10, // the mailbox could not take an entry
};

// The two options, each a heap copy of its argument.
struct settings {
	char *destination; // the mailbox, as given
	char *work_dir; // one trailing "/" removed
};

// Copies every "msg." file of `dir` into the mailbox, each file's path
// written into `path` (PATH_SIZE bytes).
static exit_status copy_messages(DIR *dir, const settings *s, char *path, mbox *m)
{
	while (struct dirent *e = readdir(dir)) {
		if (strncmp(e->d_name, "msg.", 4) != 0)
			continue;
		if (size_t(snprintf(path, PATH_SIZE, "%s/%s", s->work_dir, e->d_name)) >=
		        PATH_SIZE) {
			fprintf(stderr, "Path too long: %s/%s\n", s->work_dir, e->d_name);
			continue;
		}
		puts(path);
		FILE *in = fopen(path, "rt");
		if (!in) {
			fprintf(stderr, "Can't open message file: %s\n", path);
			return MESSAGE_NOT_OPENED;
		}
		convert_result r = convert_message(in, m);
		fclose(in);
		switch (r) {
		case COPIED:
			// The entry is on disk: only now may the file go.
			unlink(path);
			break;
		case NOT_MESSAGE:
			fprintf(stderr, "File '%s' isn't a message file\n", path);
			break;
		case READ_FAILED:
			fprintf(stderr, "Can't read message file: %s\n", path);
			break;
		case NO_MEMORY:
			fputs("Can't allocate memory for message\n", stderr);
			return NO_MEMORY_FOR_MESSAGE;
		case WRITE_FAILED:
			fprintf(stderr, "Can't write to file: %s\n", s->destination);
			return MAILBOX_WRITE_FAILED;
		}
	}
	return DONE;
}

// Takes -f and -d into `s`; returns DONE, or the exit status after reporting.
static exit_status parse_options(int argc, char **argv, settings *s)
{
	int ch;

	while ((ch = getopt(argc, argv, "f:d:")) != -1) {
		switch (ch) {
		case 'f':
			if (*optarg == '\0') {
				fprintf(stderr, "Illegal destination file: %s\n", optarg);
				return NO_DESTINATION;
			}
			free(s->destination);
			s->destination = strdup(optarg);
			break;
		case 'd':
			if (*optarg == '\0') {
				fprintf(stderr, "Illegal directory: %s\n", optarg);
				return NO_WORK_DIRECTORY;
			}
			free(s->work_dir);
			s->work_dir = strdup(optarg);
			if (s->work_dir && s->work_dir[strlen(s->work_dir) - 1] == '/')
				s->work_dir[strlen(s->work_dir) - 1] = '\0';
			break;
		default:
			fprintf(stderr, "Illegal argument: %c\n", ch);
			return WRONG_OPTION;
		}
	}
	if (!s->destination || !s->work_dir) {
		fputs(usage_text, stdout);
		if (!s->destination) {
			fputs("Can't alloc memory for destination file name\nor destination not defined\n",
			        stderr);
			return NO_DESTINATION;
		}
		fputs("Can't alloc memory\nor work directory not defined\n", stderr);
		return NO_WORK_DIRECTORY;
	}
	return DONE;
}

// Copies every message file of the work directory into the mailbox;
// returns the exit status after reporting any failure.
static exit_status run(settings *s)
{
	static mbox m;
	if (!mbox_open(&m, s->destination)) {
		fprintf(stderr, "Can't open file: %s\n", s->destination);
		return MAILBOX_NOT_OPENED;
	}
	char *path = static_cast<char *>(malloc(PATH_SIZE));
	if (!path) {
		fputs("Can't allocate memory for filename list\n", stderr);
		return NO_MEMORY_FOR_PATH;
	}
	puts("Working...");
	exit_status status = WORK_DIRECTORY_NOT_OPENED;
	if (DIR *dir = opendir(s->work_dir)) {
		status = copy_messages(dir, s, path, &m);
		closedir(dir);
	} else {
		fprintf(stderr, "Can't open directory: %s\n", s->work_dir);
	}
	free(path);
	if (status != DONE)
		return status;
	mbox_close(&m);
	free(s->destination);
	free(s->work_dir);
	puts("done.");
	return DONE;
}

int main(int argc, char **argv)
{
	static settings s;
	// Line by line: in a log that holds both streams, each message stands
	// right after the path it is about.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	exit_status status = parse_options(argc, argv, &s);
	if (status != DONE)
		return status;
	return run(&s);
}
