// loadmeter: the busy percentage of every CPU between two samples of the
// kernel's CPU time counters.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int CPU_ENTRIES = 17; // the aggregate record and at most 16 CPUs

struct cpu_info {
	char name[8]; // cpu, cpu0 ... cpu15; empty entry: name[0] == 0
	uint32_t busy[2]; // user+nice+system+iowait+irq+softirq+steal, mod 2^32
	uint32_t idle[2];
	bool seen[2]; // the sample held a record of this name
};

extern cpu_info *cpu; // the table, CPU_ENTRIES entries
extern int shownames; // 0 under -n: report lines carry no name

void clear_cpu_info();
// Reads the CPU records of one /proc/stat text into sample `s` (0 or 1).
// Sample 0 fills the table in the kernel's order; sample 1 finds each
// record's entry by name, so a CPU that came or went is paired with nothing.
void read_cpu_times(FILE *in, int s);
// Opens /proc/stat and reads sample `s` from it.
void get_cpu_times(int s);
// (Δbusy × 100) ÷ (Δbusy + Δidle), truncated; the sum must not be 0.
unsigned busy_percent(uint64_t dbusy, uint64_t didle);
// The report: a line per entry that both samples hold.
void print_load();
void usage(char **argv);
