// hosttally: per-site hits and bytes from a Squid native access log.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct _site_descr {
	struct _site_descr *next_site; // towards the tail; null at the tail
	struct _site_descr *prev_site; // towards the head; null at the head
	char *site_name; // own copy of the site text
	uint64_t hit_count;
	uint64_t bytes; // sum of the byte counts, modulo 2^64
	struct _site_descr *hash_next; // next record in the same hash bucket
	uint32_t hash; // of site_name, kept for rehashing
	uint32_t name_len;
} * PSITE_DESCR;

extern PSITE_DESCR site_list;
extern uint8_t sort_by_bytes;

// Options "hb": -b sorts by bytes. Returns 0, or 1 after printing the usage
// text for -h or any other option.
int parse_options(int argc, char **argv);
void print_help();
// Reads the log from standard input to its end, then closes it.
void parse_access_file();
// Reads the log from descriptor `fd` to its end; the descriptor stays open.
void parse_access_fd(int fd);
// Counts one log line [begin, end) without its line end, if it names a site.
void parse_line(const char *begin, const char *end);
// Counts one hit and `bytes` bytes for the site [site, site + len).
void insert_in_list(int64_t bytes, const char *site, size_t len);
// Orders the list by the chosen key, largest first; equal keys keep their order.
void sort_list();
void print_list();
// Reports that memory ran out and ends the program with status 1: a table
// that silently left out part of the log would be wrong. The one place where
// the program ends other than through main.
[[noreturn]] void out_of_memory();
