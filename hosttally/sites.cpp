// The per-site records: a doubly linked list in order of insertion (newest
// at the head), found through a hash index, and sorted by merging.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hosttally.h"
#include "sites_testing.h"

PSITE_DESCR site_list;
uint8_t sort_by_bytes;

namespace {

PSITE_DESCR *buckets;
size_t bucket_count; // a power of two
size_t site_count;

// Records and names come from large blocks: one malloc per site would cost
// more than the record itself.
char *block_next, *block_end;
void *blocks; // the newest block; each block begins with a link to the one before

constexpr size_t BLOCK_SIZE = 1 << 20;

void *take(size_t size)
{
	size = (size + 7) & ~size_t(7);
	if (size > size_t(block_end - block_next)) {
		size_t want = (size > BLOCK_SIZE ? size : BLOCK_SIZE) + sizeof(void *);
		char *block = static_cast<char *>(malloc(want));
		if (!block)
			out_of_memory();
		memcpy(block, &blocks, sizeof blocks);
		blocks = block;
		block_next = block + sizeof(void *);
		block_end = block + want;
	}
	void *p = block_next;
	block_next += size;
	return p;
}

uint32_t hash_of(const char *s, size_t len)
{
	uint32_t h = 2166136261u; // FNV-1a
	for (size_t i = 0; i < len; i++)
		h = (h ^ uint8_t(s[i])) * 16777619u;
	return h;
}

void grow_index()
{
	size_t count = bucket_count ? bucket_count * 2 : 1024;
	PSITE_DESCR *fresh =
	        static_cast<PSITE_DESCR *>(calloc(count, sizeof(struct _site_descr *)));
	if (!fresh)
		out_of_memory();
	for (PSITE_DESCR s = site_list; s; s = s->next_site) {
		PSITE_DESCR *b = &fresh[s->hash & (count - 1)];
		s->hash_next = *b;
		*b = s;
	}
	free(buckets);
	buckets = fresh;
	bucket_count = count;
}

PSITE_DESCR new_site(const char *site, size_t len, uint32_t h)
{
	PSITE_DESCR s = static_cast<PSITE_DESCR>(take(sizeof *s));
	s->site_name = static_cast<char *>(take(len + 1));
	memcpy(s->site_name, site, len);
	s->site_name[len] = '\0';
	s->name_len = uint32_t(len);
	s->hash = h;
	s->hit_count = 0;
	s->bytes = 0;
	s->prev_site = nullptr;
	s->next_site = site_list;
	if (site_list)
		site_list->prev_site = s;
	site_list = s;
	if (++site_count > bucket_count) {
		grow_index(); // relinks every record, the new one included
	} else {
		PSITE_DESCR *b = &buckets[h & (bucket_count - 1)];
		s->hash_next = *b;
		*b = s;
	}
	return s;
}

uint64_t key(PSITE_DESCR s)
{
	return sort_by_bytes ? s->bytes : s->hit_count;
}

// Merges two descending runs linked by next_site; on equal keys the left
// run's record goes first, which keeps the sort stable.
PSITE_DESCR merge(PSITE_DESCR a, PSITE_DESCR b)
{
	PSITE_DESCR head = nullptr, *tail = &head;
	while (a && b) {
		PSITE_DESCR *from = key(b) > key(a) ? &b : &a;
		*tail = *from;
		tail = &(*from)->next_site;
		*from = (*from)->next_site;
	}
	*tail = a ? a : b;
	return head;
}

} // namespace

void out_of_memory()
{
	fputs("hosttally: out of memory\n", stderr);
	exit(1);
}

void insert_in_list(int64_t bytes, const char *site, size_t len)
{
	uint32_t h = hash_of(site, len);
	PSITE_DESCR s = bucket_count ? buckets[h & (bucket_count - 1)] : nullptr;
	while (s && !(s->hash == h && s->name_len == len && memcmp(s->site_name, site, len) == 0))
		s = s->hash_next;
	if (!s)
		s = new_site(site, len, h);
	s->hit_count++;
	s->bytes += uint64_t(bytes); // wraps, as unsigned sums do
}

void sort_list()
{
	// Bottom-up merge sort over next_site: runs[k] holds a sorted run of
	// 2^k records, as in a binary counter. O(n log n), no data moves.
	PSITE_DESCR runs[64] = {};
	int used = 0;
	PSITE_DESCR s = site_list;
	while (s) {
		PSITE_DESCR next = s->next_site;
		s->next_site = nullptr;
		PSITE_DESCR carry = s;
		int k = 0;
		// Earlier records are in runs[k]: they go on the left.
		for (; k < used && runs[k]; k++) {
			carry = merge(runs[k], carry);
			runs[k] = nullptr;
		}
		if (k == used)
			used++;
		runs[k] = carry;
		s = next;
	}
	PSITE_DESCR sorted = nullptr;
	for (int k = 0; k < used; k++)
		if (runs[k])
			sorted = sorted ? merge(runs[k], sorted) : runs[k];
	// Relink the back pointers along the new order.
	PSITE_DESCR prev = nullptr;
	for (PSITE_DESCR r = sorted; r; r = r->next_site) {
		r->prev_site = prev;
		prev = r;
	}
	site_list = sorted;
}

void reset_sites()
{
	while (blocks) {
		void *older;
		memcpy(&older, blocks, sizeof older);
		free(blocks);
		blocks = older;
	}
	block_next = block_end = nullptr;
	site_list = nullptr;
	free(buckets);
	buckets = nullptr;
	bucket_count = 0;
	site_count = 0;
}
