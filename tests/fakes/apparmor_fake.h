// A stand-in for the path-based security module ("apparmor", id 104) until
// it is built: its descriptor (legacy major, exclusive, own enable word,
// blob needs cred 4, file 12, sock 8, task 40), the "current" attribute
// "unconfined", and a few hooks whose answers
// and calls the tests control and count.
#pragma once
#include "morva/lsm_hooks.h"

namespace kernel {
extern int apparmor_enabled;
extern struct lsm_blob_sizes apparmor_blob_sizes;
}

namespace apparmor_fake {
struct control {
	int capable_result = 0;
	int prctl_result = -38;   // -ENOSYS: not an option of this module
	int cred_alloc_result = 0;
	int capable_calls = 0;
	int prctl_calls = 0;
	int cred_free_calls = 0;
	int set_calls = 0;
	int init_result = 0;
};
extern control ctl;
// The descriptor back to its boot values and the counters to zero.
void reset();
} // namespace apparmor_fake
