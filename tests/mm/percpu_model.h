// A per-CPU chunk driven side by side with a plain bitmap: every operation
// goes through the chunk's map routines and is checked against the bitmap,
// and the block summaries are checked against runs counted from it.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include "morva/percpu.h"
#include "../../mm/percpu-internal.h"

// The model's own loops are no coverage worth steering the fuzzer by.
#if defined(__clang__)
#define PCPU_MODEL_PLAIN __attribute__((no_sanitize("coverage")))
#else
#define PCPU_MODEL_PLAIN
#endif

namespace pcpu_model {

namespace k = kernel;
constexpr int BB = PCPU_BITMAP_BLOCK_BITS;

struct Model {
	k::pcpu_chunk *chunk = nullptr;
	std::vector<unsigned char> used;
	std::vector<unsigned char> pop;
	std::map<int, int> allocs; // start bit -> bits

	explicit Model(int nr_pages, const std::vector<bool> &populated = {})
	{
		chunk = k::pcpu_alloc_chunk(nr_pages, GFP_KERNEL);
		// Off every list and out of the global counters.
		chunk->isolated = true;
		used.assign((size_t)nr_pages * BB, 0);
		pop.assign((size_t)nr_pages, 0);
		for (int i = 0; i < nr_pages; i++)
			if (populated.empty() || populated[(size_t)i]) {
				pop[(size_t)i] = true;
				k::pcpu_chunk_populated(chunk, i, i + 1);
			}
	}
	~Model() { k::pcpu_free_chunk(chunk); }
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;

	int bits() const { return (int)used.size(); }

	// Largest free run in [lo, hi) and its start.
	PCPU_MODEL_PLAIN int largest(int lo, int hi, int *at = nullptr) const
	{
		int best = 0, run = 0;
		for (int i = lo; i < hi; i++) {
			run = used[(size_t)i] ? 0 : run + 1;
			if (run > best) {
				best = run;
				if (at)
					*at = i - run + 1;
			}
		}
		return best;
	}
	PCPU_MODEL_PLAIN bool free_range(int s, int n) const
	{
		if (s < 0 || s + n > bits())
			return false;
		for (int i = s; i < s + n; i++)
			if (used[(size_t)i])
				return false;
		return true;
	}
	PCPU_MODEL_PLAIN bool pop_range(int s, int n) const
	{
		for (int p = s / BB; p <= (s + n - 1) / BB; p++)
			if (!pop[(size_t)p])
				return false;
		return true;
	}
	// Whether some free run (within populated pages when asked) holds n + slack
	// bits: then n bits fit at any alignment up to slack + 1.
	PCPU_MODEL_PLAIN bool fits(int n, bool pop_only, int slack = 0) const
	{
		int run = 0;
		for (int i = 0; i < bits(); i++) {
			run = (used[(size_t)i] || (pop_only && !pop[(size_t)i / BB])) ? 0 : run + 1;
			if (run >= n + slack)
				return true;
		}
		return false;
	}

	// Checks the maps and summaries; returns a description of the first
	// mismatch, or an empty string.
	PCPU_MODEL_PLAIN std::string check() const
	{
		char buf[256];
		int nb = chunk->nr_pages;
		int free_bits = 0;
		for (int i = 0; i < bits(); i++) {
			bool m = k::test_bit((unsigned)i, chunk->alloc_map);
			if (m != (bool)used[(size_t)i]) {
				snprintf(buf, sizeof(buf), "alloc_map bit %d is %d, expected %d", i, m, (int)used[(size_t)i]);
				return buf;
			}
			free_bits += !used[(size_t)i];
		}
		if (chunk->free_bytes != free_bits * 4) {
			snprintf(buf, sizeof(buf), "free_bytes %d, expected %d", chunk->free_bytes, free_bits * 4);
			return buf;
		}
		int empty = 0;
		for (int b = 0; b < nb; b++) {
			const k::pcpu_block_md *md = &chunk->md_blocks[b];
			int lo = b * BB, hi = lo + BB;
			int lf = 0, rf = 0;
			while (lf < BB && !used[(size_t)(lo + lf)])
				lf++;
			while (rf < BB && !used[(size_t)(hi - 1 - rf)])
				rf++;
			int first = lo;
			while (first < hi && used[(size_t)first])
				first++;
			std::string e = check_md(md, lo, hi, buf, sizeof(buf));
			if (!e.empty())
				return "block " + std::to_string(b) + ": " + e;
			if (md->left_free != lf || md->right_free != rf) {
				snprintf(buf, sizeof(buf), "block %d: left/right free %d/%d, expected %d/%d", b, md->left_free,
					 md->right_free, lf, rf);
				return buf;
			}
			if (first < hi && md->first_free > first - lo) {
				snprintf(buf, sizeof(buf), "block %d: first_free %d beyond the first free bit %d", b,
					 md->first_free, first - lo);
				return buf;
			}
			if (lf == BB && pop[(size_t)b])
				empty++;
		}
		std::string e = check_md(&chunk->chunk_md, 0, bits(), buf, sizeof(buf));
		if (!e.empty())
			return "chunk: " + e;
		int first = 0;
		while (first < bits() && used[(size_t)first])
			first++;
		if (first < bits() && chunk->chunk_md.first_free > first) {
			snprintf(buf, sizeof(buf), "chunk first_free %d beyond the first free bit %d", chunk->chunk_md.first_free,
				 first);
			return buf;
		}
		if (chunk->nr_empty_pop_pages != empty) {
			snprintf(buf, sizeof(buf), "nr_empty_pop_pages %d, expected %d", chunk->nr_empty_pop_pages, empty);
			return buf;
		}
		return "";
	}

	PCPU_MODEL_PLAIN std::string check_md(const k::pcpu_block_md *md, int lo, int hi, char *buf, size_t n) const
	{
		int big = largest(lo, hi);
		if (md->contig_hint != big) {
			snprintf(buf, n, "contig_hint %d, largest free run %d", md->contig_hint, big);
			return buf;
		}
		if (big && !free_range(lo + md->contig_hint_start, md->contig_hint)) {
			snprintf(buf, n, "contig run %d+%d is not free", md->contig_hint_start, md->contig_hint);
			return buf;
		}
		if (md->scan_hint) {
			if (md->scan_hint > md->contig_hint || !free_range(lo + md->scan_hint_start, md->scan_hint)) {
				snprintf(buf, n, "scan hint %d+%d is not a free run within the contig hint %d",
					 md->scan_hint_start, md->scan_hint, md->contig_hint);
				return buf;
			}
		}
		return "";
	}

	// One allocation through the chunk routines; returns the start bit or
	// -1, and a description of a fault in *err.
	int alloc(int n, int align, bool pop_only, std::string *err)
	{
		int start = k::pcpu_find_block_fit(chunk, n, (size_t)align, pop_only);
		int off = start < 0 ? -1 : k::pcpu_alloc_area(chunk, n, (size_t)align, start);
		char buf[160];
		if (off >= 0) {
			int bit = off / 4;
			if (off % 4 || bit % align || !free_range(bit, n) || (pop_only && !pop_range(bit, n))) {
				snprintf(buf, sizeof(buf), "alloc %d/%d%s gave bad area at bit %d", n, align,
					 pop_only ? " pop" : "", bit);
				*err = buf;
				return -1;
			}
			for (int i = bit; i < bit + n; i++)
				used[(size_t)i] = true;
			allocs[bit] = n;
			// As the allocator does for callers that may sleep.
			for (int p = bit / BB; p <= (bit + n - 1) / BB; p++)
				if (!pop[(size_t)p]) {
					pop[(size_t)p] = true;
					k::pcpu_chunk_populated(chunk, p, p + 1);
				}
			return bit;
		}
		// The summaries never turn down a request that plainly fits.
		bool must = fits(n, pop_only, align - 1);
		if (must) {
			snprintf(buf, sizeof(buf), "alloc %d/%d%s failed (search start %d) though it fits", n, align,
				 pop_only ? " pop" : "", start);
			*err = buf;
		}
		return -1;
	}

	void free_at(int bit, std::string *err)
	{
		auto it = allocs.find(bit);
		int n = it->second;
		int freed = k::pcpu_free_area(chunk, bit * 4);
		if (freed != n * 4) {
			*err = "free at bit " + std::to_string(bit) + " freed " + std::to_string(freed) + " bytes, expected " +
			       std::to_string(n * 4);
			return;
		}
		for (int i = bit; i < bit + n; i++)
			used[(size_t)i] = false;
		allocs.erase(it);
	}
};

} // namespace pcpu_model
