/*
 * Creates a uniquely named scratch directory under TMPDIR, or /tmp when that is unset or empty,
 * and removes its whole tree on destruction, with whole-file write and read helpers for tests.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace {
// Returning remove's nonzero result makes nftw stop the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}
} // namespace

temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-test.XXXXXX";
	// If mkdtemp fails, path stays empty and the destructor deletes nothing.
	if (mkdtemp(tmpl.data()))
		path = tmpl;
}

temp_dir::~temp_dir()
{
	// FTW_DEPTH removes contents before their directory; FTW_PHYS removes symlinks without
	// following them.
	if (!path.empty())
		nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string &path, const std::string &content)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
	// fclose runs even after a short write, so the file is always closed.
	return fclose(f) == 0 && ok;
}

std::string read_file(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "rb");
	// An unopenable file returns an empty string, just like an empty file.
	if (!f)
		return out;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}
