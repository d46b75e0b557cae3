// Hosted stand-in for the BUG trap and its handler: report through the real
// report_bug, then end the test program the way a dying kernel would stop.
#include <cstdio>
#include <cstdlib>
#include "morva/bug.h"

KERNEL_BEGIN

void __bug_site(struct bug_entry *bug) { report_bug((unsigned long)bug, nullptr); }

void __bug_site_fatal(struct bug_entry *bug)
{
	if (report_bug((unsigned long)bug, nullptr) == BUG_TRAP_TYPE_BUG) {
		// The log has the report; say it on stderr too for death tests.
		if (bug->file)
			std::fprintf(stderr, "kernel BUG at %s:%u!\n", bug->file, bug->line);
		else
			std::fprintf(stderr, "Kernel BUG at %p\n", (void *)bug);
	}
	std::abort();
}

KERNEL_END
