// Test stand-ins for the objects the pointer formats name (symbols, clocks,
// firmware and device-tree nodes, dentries, files, block devices) and for
// the context "%pK" checks. The opaque pointers handed to the printf engine
// point at these records.
#pragma once

namespace fakes {

struct fake_symbol {
	unsigned long start;
	unsigned long size;
	const char *name;
	const char *module; // nullptr for built-in code
};
// Symbols sprint_symbol and friends know about (nullptr: none).
void set_symbols(const fake_symbol *table, int n);

// The random-number service: once ready, the queued notifiers run.
void set_rng_ready(bool ready);

// What "%pK" sees: the preemption count, the syslog capability and whether
// the effective ids equal the real ones.
void set_kptr_context(unsigned int preempt_count, bool cap_syslog, bool ids_unchanged);

struct fake_clk {
	const char *name;
};
struct fake_fwnode {
	fake_fwnode *parent;
	const char *name;   // "" for the root
	const char *prefix; // "" for the root, "/" below it
};
struct fake_device_node {
	fake_fwnode fw; // first, so a node is also its firmware node
	unsigned int phandle;
	unsigned long flags;
	const char *compatible; // strings each with its terminator
	int compatible_len;
};
// References taken by fwnode_get_nth_parent and not yet put back.
int fwnode_refs();

struct fake_dentry {
	fake_dentry *parent; // itself for the root
	const char *name;
};
struct fake_file_dentry {
	fake_dentry *dentry;
};
struct fake_bdev {
	const char *disk_name;
	unsigned char partno;
};

} // namespace fakes
