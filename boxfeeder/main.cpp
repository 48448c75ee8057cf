// boxfeeder -d work-directory -f destination-file
// Appends every "msg." file of the work directory to the mbox mailbox and
// deletes it. Exit codes: 0 done, 1 mailbox not opened, 2 and 4 no memory,
// 3 a message file not opened, 6 and 7 settings missing or empty, 8 a wrong
// option, 9 work directory not opened, 10 the mailbox could not take an entry.
//
// Failures: every failure is reported and its exit status chosen in
// parse_options, run or copy_messages, and returned up to main, which exits;
// no other function ends the program.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "boxfeeder.h"

static char *destination; // the mailbox, as given
static char *work_dir; // one trailing "/" removed
static char *path; // the current message file's path, PATH_SIZE bytes
static DIR *dir; // the work directory, open during the scan

static int copy_messages(mbox *m)
{
	while (struct dirent *e = readdir(dir)) {
		if (strncmp(e->d_name, "msg.", 4) != 0)
			continue;
		if (size_t(snprintf(path, PATH_SIZE, "%s/%s", work_dir, e->d_name)) >= PATH_SIZE) {
			fprintf(stderr, "Path too long: %s/%s\n", work_dir, e->d_name);
			continue;
		}
		puts(path);
		FILE *in = fopen(path, "rt");
		if (!in) {
			fprintf(stderr, "Can't open message file: %s\n", path);
			return 3;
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
			return 4;
		case WRITE_FAILED:
			fprintf(stderr, "Can't write to file: %s\n", destination);
			return 10;
		}
	}
	return 0;
}

// Takes -f and -d; returns 0, or the exit status after reporting.
static int parse_options(int argc, char **argv)
{
	int ch;

	while ((ch = getopt(argc, argv, "f:d:")) != -1) {
		switch (ch) {
		case 'f':
			if (*optarg == '\0') {
				fprintf(stderr, "Illegal destination file: %s\n", optarg);
				return 6;
			}
			free(destination);
			destination = strdup(optarg);
			break;
		case 'd':
			if (*optarg == '\0') {
				fprintf(stderr, "Illegal directory: %s\n", optarg);
				return 7;
			}
			free(work_dir);
			work_dir = strdup(optarg);
			if (work_dir && work_dir[strlen(work_dir) - 1] == '/')
				work_dir[strlen(work_dir) - 1] = '\0';
			break;
		default:
			fprintf(stderr, "Illegal argument: %c\n", ch);
			return 8;
		}
	}
	if (!destination || !work_dir) {
		fputs(usage_text, stdout);
		if (!destination) {
			fputs("Can't alloc memory for destination file name\nor destination not defined\n",
			        stderr);
			return 6;
		}
		fputs("Can't alloc memory\nor work directory not defined\n", stderr);
		return 7;
	}
	return 0;
}

// Copies every message file of the work directory into the mailbox;
// returns the exit status after reporting any failure.
static int run()
{
	static mbox m;
	if (!mbox_open(&m, destination)) {
		fprintf(stderr, "Can't open file: %s\n", destination);
		return 1;
	}
	path = static_cast<char *>(malloc(PATH_SIZE));
	if (!path) {
		fputs("Can't allocate memory for filename list\n", stderr);
		return 2;
	}
	puts("Working...");
	dir = opendir(work_dir);
	if (!dir) {
		fprintf(stderr, "Can't open directory: %s\n", work_dir);
		return 9;
	}
	int status = copy_messages(&m);
	if (status != 0)
		return status;
	closedir(dir);
	mbox_close(&m);
	free(path);
	free(destination);
	free(work_dir);
	puts("done.");
	return 0;
}

int main(int argc, char **argv)
{
	// Line by line: in a log that holds both streams, each message stands
	// right after the path it is about.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	int status = parse_options(argc, argv);
	if (status != 0)
		return status;
	return run();
}
