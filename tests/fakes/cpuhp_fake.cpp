// See cpuhp_fake.h.
#include "fakes/cpuhp_fake.h"
#include "morva/cpuhotplug.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "asm/irqflags.h"
#include "board/board.h"

namespace {
std::vector<fakes::cpuhp_record> states;
int fail_next;
bool on_cpus;

void run_startup(int (*startup)(unsigned int), unsigned int cpu)
{
	// Interrupts are masked inside the callable, so the masking happens on whichever CPU ends up
	// running it.
	auto call = [startup, cpu] {
		unsigned long flags = kernel::arch_local_irq_save();
		startup(cpu);
		kernel::arch_local_irq_restore(flags);
	};
	// With on_cpus off the callback runs on the caller, although its argument still names the
	// target CPU.
	if (!on_cpus || (int)cpu == kernel::smp_processor_id())
		call();
	else
		board::run_on((int)cpu, call);
}
} // namespace

namespace kernel {
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool)
{
	if (fail_next) {
		// Cleared before returning, so just one registration fails; that one is neither recorded
		// nor run.
		int e = fail_next;
		fail_next = 0;
		return e;
	}
	states.push_back({state, name, startup, teardown});
	if (invoke && startup) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			run_startup(startup, cpu);
	}
	// A dynamic registration gets its own state number back, as the success value, where other
	// states get 0.
	return state == CPUHP_AP_ONLINE_DYN ? (int)state : 0;
}
} // namespace kernel

namespace fakes {
const std::vector<cpuhp_record> &cpuhp_states() { return states; }
const cpuhp_record *cpuhp_find(const std::string &name)
{
	// The first record with the name wins. The pointer leads into the vector, so a later
	// registration or reset_cpuhp() can invalidate it.
	for (auto &s : states)
		if (s.name == name)
			return &s;
	return nullptr;
}
void cpuhp_fail_next(int err) { fail_next = err; }
void cpuhp_run_on_cpus(bool on) { on_cpus = on; }
void reset_cpuhp()
{
	states.clear();
	fail_next = 0;
	on_cpus = false;
}
} // namespace fakes
