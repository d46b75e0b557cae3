// Fakes of the services the pointer formats ask for names: symbol lookup,
// the random-number service's ready notification, the restricted-pointer
// context, clocks, firmware and device-tree nodes, dentries, files and
// block devices.
#include <cstdio>
#include <cstring>
#include "fakes/pointer_objects.h"
#include "morva/types.h"
#include "morva/text_services.h"
#include "../../lib/vsprintf_objects.h"
#include "morva/preempt.h"

namespace {
// Borrowed from set_symbols, not copied, so the table must outlive its use. While nsymbols is 0
// each lookup falls through to the plain hex form.
const fakes::fake_symbol *symbols;
int nsymbols;
bool rng_ready;
kernel::notifier_block *waiting[8];
int nwaiting;
bool cap;
bool ids_ok;
int refs;

// Finds the symbol by addr but prints the offset of shown, so the two may differ by one for
// backtraces. Returns the number of characters written, without the terminator; buf must be large
// enough, as no length is passed.
int lookup(char *buf, unsigned long addr, unsigned long shown, bool offset, bool build_id)
{
	for (int i = 0; i < nsymbols; i++) {
		const auto &s = symbols[i];
		// The range is half open: start 0x1000 with size 0x100 covers 0x1000 to 0x10ff. The first
		// table entry that matches wins.
		if (addr < s.start || addr >= s.start + s.size)
			continue;
		int n = offset ? std::sprintf(buf, "%s+%#lx/%#lx", s.name, shown - s.start, s.size)
			       : std::sprintf(buf, "%s", s.name);
		// The build id is a fixed text and is printed for module symbols only; built-in ones look
		// the same with or without it.
		if (s.module)
			n += std::sprintf(buf + n, build_id ? " [%s 00ff]" : " [%s]", s.module);
		return n;
	}
	return std::sprintf(buf, "0x%lx", shown);
}
} // namespace

namespace fakes {
void set_symbols(const fake_symbol *table, int n)
{
	symbols = table;
	nsymbols = n;
}
// Passing false only clears the flag and leaves queued notifiers waiting. Passing true sets the
// flag before running them, so a notifier that registers another one during the loop has it called
// at once instead of queued.
void set_rng_ready(bool ready)
{
	rng_ready = ready;
	if (!ready)
		return;
	for (int i = 0; i < nwaiting; i++)
		waiting[i]->notifier_call(waiting[i], 0, nullptr);
	nwaiting = 0;
}
void set_kptr_context(unsigned int preempt_count, bool cap_syslog, bool ids_unchanged)
{
	kernel::preempt_count_set((int)preempt_count);
	cap = cap_syslog;
	ids_ok = ids_unchanged;
}
int fwnode_refs() { return refs; }
} // namespace fakes

namespace kernel {
int sprint_symbol(char *b, unsigned long a) { return lookup(b, a, a, true, false); }
int sprint_symbol_build_id(char *b, unsigned long a) { return lookup(b, a, a, true, true); }
int sprint_symbol_no_offset(char *b, unsigned long a) { return lookup(b, a, a, false, false); }
// A return address can lie just past the end of its function when the call is the last
// instruction. Searching for a - 1 still finds the caller: for a symbol at 0x1000 of size 0x100,
// address 0x1100 prints as name+0x100/0x100.
int sprint_backtrace(char *b, unsigned long a) { return lookup(b, a - 1, a, true, false); }
int sprint_backtrace_build_id(char *b, unsigned long a) { return lookup(b, a - 1, a, true, true); }

// Once ready, the notifier runs here and its result is returned. Before that the pointer is queued
// and 0 returned, so the block must stay alive until set_rng_ready(true).
int execute_with_initialized_rng(notifier_block *nb)
{
	if (rng_ready)
		return nb->notifier_call(nb, 0, nullptr);
	waiting[nwaiting++] = nb;
	return 0;
}

bool kptr_reader_privileged(void) { return cap && ids_ok; }

u32 get_random_u32(void)
{
	u32 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

const char *__clk_get_name(const clk *c) { return reinterpret_cast<const fakes::fake_clk *>(c)->name; }

const char *fwnode_get_name(const fwnode_handle *f)
{
	return reinterpret_cast<const fakes::fake_fwnode *>(f)->name;
}
const char *fwnode_get_name_prefix(const fwnode_handle *f)
{
	return reinterpret_cast<const fakes::fake_fwnode *>(f)->prefix;
}
// The node itself is not counted, so a root gives 0. The result is also the depth at which
// fwnode_get_nth_parent returns the root.
unsigned int fwnode_count_parents(const fwnode_handle *f)
{
	unsigned int n = 0;
	for (auto *p = reinterpret_cast<const fakes::fake_fwnode *>(f)->parent; p; p = p->parent)
		n++;
	return n;
}
// Depth 0 is the node itself. For a uart under soc under the root, depth 1 gives soc, 2 the root
// and 3 null. Each non-null result counts as a reference, even at depth 0, and needs one
// fwnode_handle_put.
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *f, unsigned int depth)
{
	auto *p = reinterpret_cast<fakes::fake_fwnode *>(f);
	while (depth-- && p)
		p = p->parent;
	if (p)
		refs++;
	return reinterpret_cast<fwnode_handle *>(p);
}
void fwnode_handle_put(fwnode_handle *f)
{
	if (f)
		refs--;
}

fwnode_handle *of_fwnode_handle(const device_node *np)
{
	return reinterpret_cast<fwnode_handle *>(const_cast<device_node *>(np));
}
const void *of_get_property(const device_node *np, const char *name, int *lenp)
{
	auto *n = reinterpret_cast<const fakes::fake_device_node *>(np);
	// "compatible" is the one property known here; other names, or a node without that list, read
	// as absent.
	if (std::strcmp(name, "compatible") || !n->compatible)
		return nullptr;
	*lenp = n->compatible_len;
	return n->compatible;
}
u32 of_node_phandle(const device_node *np) { return reinterpret_cast<const fakes::fake_device_node *>(np)->phandle; }
unsigned long of_node_flags(const device_node *np)
{
	return reinterpret_cast<const fakes::fake_device_node *>(np)->flags;
}

dentry *dentry_parent(const dentry *d)
{
	return reinterpret_cast<dentry *>(reinterpret_cast<const fakes::fake_dentry *>(d)->parent);
}
const char *dentry_name_of(const dentry *d) { return reinterpret_cast<const fakes::fake_dentry *>(d)->name; }
// The file must point at a fake_file_dentry here, while file_path in services.cpp reads its file
// as a fake_file.
dentry *file_dentry_of(const file *f)
{
	return reinterpret_cast<dentry *>(reinterpret_cast<const fakes::fake_file_dentry *>(f)->dentry);
}
const char *bdev_disk_name(const block_device *b) { return reinterpret_cast<const fakes::fake_bdev *>(b)->disk_name; }
u8 bdev_partno(const block_device *b) { return reinterpret_cast<const fakes::fake_bdev *>(b)->partno; }
} // namespace kernel
