// See cpuhp_fake.h.
#include "fakes/cpuhp_fake.h"
#include "morva/cpuhotplug.h"
#include "morva/cpumask.h"

namespace {
std::vector<fakes::cpuhp_record> states;
int fail_next;
} // namespace

namespace kernel {
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool)
{
	if (fail_next) {
		int e = fail_next;
		fail_next = 0;
		return e;
	}
	states.push_back({state, name, startup, teardown});
	if (invoke && startup) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			startup(cpu);
	}
	return state == CPUHP_AP_ONLINE_DYN ? (int)state : 0;
}
} // namespace kernel

namespace fakes {
const std::vector<cpuhp_record> &cpuhp_states() { return states; }
const cpuhp_record *cpuhp_find(const std::string &name)
{
	for (auto &s : states)
		if (s.name == name)
			return &s;
	return nullptr;
}
void cpuhp_fail_next(int err) { fail_next = err; }
void reset_cpuhp()
{
	states.clear();
	fail_next = 0;
}
} // namespace fakes
