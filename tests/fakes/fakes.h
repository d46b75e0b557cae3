// Test-only stand-ins for services of subsystems not built yet, and what the
// tests can observe of them.
#pragma once
#include <string>
#include <vector>

namespace fakes {

// Warnings reported through warn_slowpath_fmt.
struct warn_record {
	std::string file;
	std::string text; // formatted message, empty for a warning without one
};
int warn_count();
const warn_record &last_warn();
void reset_warnings();

// Allocator: after n more successful allocations every one fails; a
// negative n switches failure injection off. Live block count.
void fail_allocations_after(int n);
int live_allocations();

// What the fake file_path reads through the opaque file pointer handed to
// kernel code.
struct fake_file {
	const char *path;
};

} // namespace fakes

namespace kernel {
struct device;
}

namespace fakes {
// Runs the release of every managed resource of dev, newest first.
void devres_release_all(kernel::device *dev);
} // namespace fakes
