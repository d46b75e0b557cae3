// Test stand-in for debugfs and the single-show seq_file files on it:
// entries are recorded by path, and a test reads a file through the
// operations it was created with.
#pragma once
#include <string>

namespace kernel {
struct file_operations;
}

namespace fakes {

struct debugfs_entry {
	std::string path; // "dir/name" from the debugfs root
	unsigned mode;
	bool dir;
	void *data;
	const kernel::file_operations *fops;
};
// The live entry at path, or null.
const debugfs_entry *debugfs_lookup(const std::string &path);
int debugfs_entries();
// Opens the file, reads it to the end in chunks of the given size through
// its read operation and releases it. Sets *err to the first error, if any.
std::string debugfs_read(const std::string &path, size_t chunk = 4096, int *err = nullptr);
void reset_debugfs();

} // namespace fakes
