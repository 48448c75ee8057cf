// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

struct temp_dir {
	std::string path;
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	std::string file(const std::string &name) const { return path + "/" + name; }
};

// Whole-file helpers for tests.
bool write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
