// The per-CPU chunk maps under a fuzzed sequence of allocations and frees,
// checked after every step against a plain bitmap: the largest free runs,
// the free ends of every block, the hint runs, the free byte and empty page
// counts, and that no request that plainly fits is turned down.
#include <cstdint>
#include <cstdio>
#include <string>
#include "mm/percpu_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 2048)
		return 0;
	size_t pos = 0;
	auto next = [&]() -> unsigned { return pos < size ? data[pos++] : 0; };

	int nr_pages = 1 + (int)(next() % 4);
	unsigned popmask = next();
	std::vector<bool> pop;
	for (int i = 0; i < nr_pages; i++)
		pop.push_back(popmask & (1u << i));
	pcpu_model::Model m(nr_pages, pop);
	std::string err;

	while (pos < size && err.empty()) {
		unsigned op = next();
		if (op & 1 || m.allocs.empty()) {
			int n = 1 + (int)(((op >> 1) << 8 | next()) % (unsigned)(op & 2 ? 64 : 2 * pcpu_model::BB));
			int align = 1 << (next() % 11);
			bool pop_only = op & 4;
			if (n > m.bits())
				continue;
			m.alloc(n, align, pop_only, &err);
		} else {
			unsigned pick = next() % (unsigned)m.allocs.size();
			auto it = m.allocs.begin();
			std::advance(it, pick);
			m.free_at(it->first, &err);
		}
		if (err.empty())
			err = m.check();
	}
	if (!err.empty()) {
		fprintf(stderr, "percpu map mismatch: %s\n", err.c_str());
		__builtin_trap();
	}
	return 0;
}
