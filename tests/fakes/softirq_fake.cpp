// Fake softirqs until the softirq code lands: a pending mask per CPU, run
// by fakes::softirq_run_pending (the tick and the idle CPUs' service).
#include <atomic>
#include "fakes/cpu_services_fake.h"
#include "morva/nr_cpus.h"
#include "morva/smp.h"
#include "../../kernel/rcu/tree.h"

namespace {
constexpr int NR_VECTORS = 10;
void (*actions[NR_VECTORS])(void);
std::atomic<unsigned> pending[kernel::NR_CPUS];
} // namespace

namespace kernel {
void open_softirq(int nr, void (*action)(void)) { actions[nr] = action; }
void raise_softirq(unsigned int nr) { pending[smp_processor_id()].fetch_or(1u << nr); }
} // namespace kernel

namespace fakes {
void softirq_run_pending()
{
	unsigned cpu = kernel::smp_processor_id();
	// Until nothing is pending: what the softirq thread would go on with
	// after the interrupt-exit passes.
	for (int pass = 0; pass < 100000; pass++) {
		unsigned p = pending[cpu].exchange(0);
		if (!p)
			return;
		for (int nr = 0; nr < NR_VECTORS; nr++)
			if ((p & (1u << nr)) && actions[nr])
				actions[nr]();
	}
}
} // namespace fakes
