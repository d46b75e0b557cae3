// Test stand-in for CPU hot-plug state registration: records each state
// and runs startup callbacks on the online CPUs when asked to.
#pragma once
#include <string>
#include <vector>

namespace fakes {
struct cpuhp_record {
	int state; // the state given (dynamic ones are not renumbered)
	std::string name;
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
};
const std::vector<cpuhp_record> &cpuhp_states();
const cpuhp_record *cpuhp_find(const std::string &name);
// The next registration fails with err.
void cpuhp_fail_next(int err);
// Startup callbacks run on each online CPU itself (a board task there) with
// interrupts masked, as starting states do; off: on the caller, in turn.
void cpuhp_run_on_cpus(bool on);
void reset_cpuhp();
} // namespace fakes
