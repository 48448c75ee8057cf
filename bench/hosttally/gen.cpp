// Writes a Squid native access log of `lines` lines over `sites` sites, the
// sites drawn Zipf-like (site k about 1/k as often as site 1).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
	long lines = argc > 1 ? atol(argv[1]) : 2000000;
	long sites = argc > 2 ? atol(argv[2]) : 50000;
	std::mt19937_64 rng(42);
	std::vector<double> cdf(static_cast<size_t>(sites));
	double sum = 0;
	for (long k = 0; k < sites; k++)
		cdf[size_t(k)] = sum += 1.0 / double(k + 1);
	std::uniform_real_distribution<double> u(0, sum);
	static const char *codes[] = {"DIRECT", "FIRST_UP_PARENT", "HIER_DIRECT"};
	for (long i = 0; i < lines; i++) {
		long k = long(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
		unsigned long bytes = rng() % 200000;
		if (i % 50 == 0) {
			printf("1286536%03ld.%03ld %6lu 192.168.%lu.%lu TCP_MISS/000 0 GET http://x/ - NONE/- -\n",
			        i % 1000, i % 997, rng() % 5000, rng() % 255, rng() % 255);
			continue;
		}
		printf("1286536%03ld.%03ld %6lu 192.168.%lu.%lu TCP_MISS/200 %lu GET http://www%ld.example.com/path/%lu.html - %s/www%ld.example.com text/html\n",
		        i % 1000, i % 997, rng() % 5000, rng() % 255, rng() % 255, bytes, k,
		        rng() % 1000, codes[k % 3], k);
	}
	return 0;
}
