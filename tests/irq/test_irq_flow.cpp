// The flow handlers against a chip that records its calls: for each flow,
// a delivery that is handled, one without action, one on a disabled line,
// one while another CPU runs the line's handlers, and oneshot lines whose
// handler wakes its thread.
#include "irq/irq_test.h"
#include "board/sched_standin.h"
#include "morva/percpu.h"
#include "morva/sched.h"
#include "support/log_console.h"

using namespace irq_test;

namespace {

// Delivers one interrupt per table row to a fresh line and compares the chip calls, handler runs,
// descriptor state and counters with the row. CallsAndState starts the line, bends it into the
// row's situation, delivers, and then takes everything apart again. The globals runs, last_cookie
// and answer link the test to handler: answer is set before the delivery, the other two are
// cleared before it and read after it. rec.take() returns and drops the recorded calls, so it must
// be called after the setup, or the row would also see the calls made there. Two separate tests
// cover a wake request without a thread and a line without a flow.
enum class situation { handled, no_action, disabled, in_progress, oneshot_thread, oneshot_handled };

// flow, sit and chip_flags are the input, the rest is expected after one delivery. An empty calls
// string means that the chip must not be touched.
struct flow_case {
	const char *name;
	k::irq_flow_handler_t flow;
	situation sit;
	unsigned long chip_flags;
	const char *calls;  // chip operations of the delivery, in order
	int handler_runs;
	bool pending;       // IRQS_PENDING afterwards
	bool masked;        // IRQD_IRQ_MASKED afterwards
	bool thread_woken;
	unsigned tot_delta; // tot_count (not kept by the per-CPU flows)
};

// With this flag, a fasteoi delivery that woke a oneshot thread leaves out the eoi: "mask" instead
// of "mask eoi". If the handler finished the work itself, eoi and unmask still follow.
constexpr unsigned long EOI_THREADED = k::IRQCHIP_EOI_THREADED;

// The in-progress rows show how the flows differ. An edge that arrives while the handler runs
// would be lost, so it is marked pending and the line masked. A level line is masked without a
// mark, since a level still asserted fires again after the unmask.
const flow_case cases[] = {
	{"level handled", k::handle_level_irq, situation::handled, 0, "mask ack unmask", 1, false, false, false, 1},
	{"level no action", k::handle_level_irq, situation::no_action, 0, "mask ack", 0, true, true, false, 0},
	{"level disabled", k::handle_level_irq, situation::disabled, 0, "mask ack", 0, true, true, false, 0},
	{"level in progress", k::handle_level_irq, situation::in_progress, 0, "mask ack", 0, false, true, false, 0},
	{"level oneshot thread", k::handle_level_irq, situation::oneshot_thread, 0, "mask ack", 1, false, true, true, 1},

	{"edge handled", k::handle_edge_irq, situation::handled, 0, "ack", 1, false, false, false, 1},
	{"edge no action", k::handle_edge_irq, situation::no_action, 0, "mask ack", 0, true, true, false, 0},
	{"edge disabled", k::handle_edge_irq, situation::disabled, 0, "mask ack", 0, true, true, false, 0},
	{"edge in progress", k::handle_edge_irq, situation::in_progress, 0, "mask ack", 0, true, true, false, 0},
	{"edge oneshot thread", k::handle_edge_irq, situation::oneshot_thread, 0, "ack", 1, false, false, true, 1},

	{"fasteoi handled", k::handle_fasteoi_irq, situation::handled, 0, "eoi", 1, false, false, false, 1},
	{"fasteoi no action", k::handle_fasteoi_irq, situation::no_action, 0, "mask eoi", 0, true, true, false, 0},
	{"fasteoi disabled", k::handle_fasteoi_irq, situation::disabled, 0, "mask eoi", 0, true, true, false, 0},
	{"fasteoi in progress", k::handle_fasteoi_irq, situation::in_progress, 0, "eoi", 0, false, false, false, 0},
	{"fasteoi oneshot threaded eoi", k::handle_fasteoi_irq, situation::oneshot_thread, EOI_THREADED, "mask", 1,
	 false, true, true, 1},
	{"fasteoi oneshot thread", k::handle_fasteoi_irq, situation::oneshot_thread, 0, "mask eoi", 1, false, true,
	 true, 1},
	{"fasteoi oneshot handled", k::handle_fasteoi_irq, situation::oneshot_handled, EOI_THREADED,
	 "mask eoi unmask", 1, false, false, false, 1},

	{"simple handled", k::handle_simple_irq, situation::handled, 0, "", 1, false, false, false, 1},
	{"simple no action", k::handle_simple_irq, situation::no_action, 0, "", 0, true, false, false, 0},
	{"simple disabled", k::handle_simple_irq, situation::disabled, 0, "", 0, true, false, false, 0},
	{"simple in progress", k::handle_simple_irq, situation::in_progress, 0, "", 0, false, false, false, 0},
	{"simple oneshot thread", k::handle_simple_irq, situation::oneshot_thread, 0, "", 1, false, false, true, 1},

	// Per-CPU lines keep no line state: the masked bit stays as allocated.
	{"percpu handled", k::handle_percpu_devid_irq, situation::handled, 0, "ack eoi", 1, false, true, false, 0},
	{"percpu no action", k::handle_percpu_devid_irq, situation::no_action, 0, "ack mask eoi", 0, false, true,
	 false, 0},
	{"percpu disabled", k::handle_percpu_devid_irq, situation::disabled, 0, "ack eoi", 1, false, true, false, 0},
	{"percpu in progress", k::handle_percpu_devid_irq, situation::in_progress, 0, "ack eoi", 1, false, true, false,
	 0},
	{"percpu oneshot thread", k::handle_percpu_devid_irq, situation::oneshot_thread, 0, "ack eoi", 1, false, true,
	 false, 0},
};

int runs;
void *last_cookie;
k::irqreturn_t answer;

k::irqreturn_t handler(int irq, void *dev_id)
{
	runs++;
	last_cookie = dev_id;
	return answer;
}
// The oneshot rows need a thread function to be present; without one the wake is refused, as
// WakeWithoutThreadWarnsOnce shows.
k::irqreturn_t thread_fn(int irq, void *dev_id) { return k::IRQ_HANDLED; }

bool is_percpu(const flow_case &c) { return c.flow == k::handle_percpu_devid_irq; }

class Flow : public ::testing::TestWithParam<flow_case> {};

TEST_P(Flow, CallsAndState)
{
	const flow_case &c = GetParam();
	k::irq_chip chip = recording_chip(c.chip_flags);
	unsigned irq = new_line(&chip, c.flow);
	k::irq_desc *desc = desc_of(irq);

	// Two different cookies, so that last_cookie tells whether the flow passed dev_id or this
	// CPU's address of percpu_dev_id.
	int cookie_storage = 0;
	void __percpu *percpu_cookie = k::__alloc_percpu(sizeof(int), alignof(int));
	k::irqaction action = {};
	action.handler = handler;
	action.dev_id = &cookie_storage;
	action.percpu_dev_id = percpu_cookie;
	action.irq = irq;
	action.name = "flow";
	desc->action = &action;
	answer = k::IRQ_HANDLED;

	// Started as the request path leaves a line: activated, then enabled.
	if (is_percpu(c)) {
		// The per-CPU marking has to come first, because enable_percpu_irq works on lines that
		// carry it.
		ASSERT_EQ(k::irq_set_percpu_devid(irq), 0);
		k::enable_percpu_irq(irq, 0);
	} else {
		desc->irq_common_data.state |= k::IRQD_ACTIVATED;
		k::enable_irq(irq);
		EXPECT_EQ(desc->depth, 0u);
	}
	// Starting the line already called the chip; those calls are not part of the delivery.
	rec.take();

	// Asleep at first, so a wake shows as TASK_RUNNING. It exists in all rows, which lets the
	// others check that it still sleeps.
	k::task_struct *thread = board::sched_detached_task(k::TASK_INTERRUPTIBLE);
	switch (c.sit) {
	case situation::handled:
		break;
	case situation::no_action:
		desc->action = nullptr;
		break;
	case situation::disabled:
		// The per-CPU row still expects a handler run: that flow does not look at the disabled
		// state, while the other flows keep the interrupt pending.
		if (is_percpu(c))
			k::disable_percpu_irq(irq);
		else
			ASSERT_EQ(k::disable_irq_nosync(irq), 0);
		rec.take();
		break;
	case situation::in_progress:
		// Stands in for another CPU inside the handler. No such CPU will clear the bit, so the
		// test does it after the delivery.
		desc->irq_common_data.state |= k::IRQD_IRQ_INPROGRESS;
		break;
	case situation::oneshot_thread:
		answer = k::IRQ_WAKE_THREAD;
		action.thread_fn = thread_fn;
		action.thread = thread;
		// This bit must turn up in threads_oneshot when the thread is woken.
		action.thread_mask = 1;
		// A threaded row needs IRQS_ONESHOT as well. oneshot_handled enters below with answer
		// still IRQ_HANDLED, so the flow can unmask at its end.
		[[fallthrough]];
	case situation::oneshot_handled:
		desc->istate |= IRQS_ONESHOT;
		break;
	}

	morva_test::LogConsole log;
	// Read after the setup, so the differences below belong to this one delivery.
	unsigned tot_before = desc->tot_count, cpu_before = k::kstat_irqs_cpu(irq, 0);
	runs = 0;
	last_cookie = nullptr;
	EXPECT_EQ(deliver(irq), 0);
	desc->irq_common_data.state &= ~k::IRQD_IRQ_INPROGRESS;

	EXPECT_EQ(rec.take(), c.calls);
	EXPECT_EQ(runs, c.handler_runs);
	EXPECT_EQ(bool(desc->istate & IRQS_PENDING), c.pending);
	EXPECT_EQ(state(irq, k::IRQD_IRQ_MASKED), c.masked);
	// IRQTF_RUNTHREAD is a bit number, hence the shift. In the per-CPU thread row it stays clear
	// although the handler asked for the wake: that flow does not act on the result.
	EXPECT_EQ(bool(action.thread_flags & (1ul << k::IRQTF_RUNTHREAD)), c.thread_woken);
	EXPECT_EQ(k::atomic_read(&desc->threads_active), c.thread_woken ? 1 : 0);
	EXPECT_EQ(desc->threads_oneshot, c.thread_woken ? 1ul : 0ul);
	EXPECT_EQ(thread->__state, c.thread_woken ? k::TASK_RUNNING : k::TASK_INTERRUPTIBLE);
	EXPECT_EQ(desc->tot_count - tot_before, c.tot_delta);
	// Every flow that handles counts on this CPU, the per-CPU ones included.
	bool counted = c.handler_runs || (is_percpu(c) && c.sit == situation::no_action);
	// For "percpu no action" the handler runs 0 times and tot_count stays put, yet this count goes
	// up by 1.
	EXPECT_EQ(k::kstat_irqs_cpu(irq, 0) - cpu_before, counted ? 1u : 0u);
	if (runs)
		EXPECT_EQ(last_cookie, is_percpu(c) ? per_cpu_ptr(percpu_cookie, 0) : (void *)&cookie_storage);
	if (is_percpu(c) && c.sit == situation::no_action) {
		EXPECT_TRUE(log.has("Spurious and unmasked percpu IRQ" + std::to_string(irq) + " on CPU0")) << log.out;
		// Without an action the per-CPU flow also takes back this CPU's enable, so the stray
		// interrupt cannot keep firing.
		EXPECT_FALSE(k::irq_percpu_is_enabled(irq));
	}

	// action is a local variable and must be unhooked before the line is freed.
	desc->action = nullptr;
	k::free_percpu(percpu_cookie);
	free_line(irq);
}

INSTANTIATE_TEST_SUITE_P(Flows, Flow, ::testing::ValuesIn(cases), [](const auto &info) {
	std::string n = info.param.name;
	// GoogleTest accepts letters, digits and underscores in these names: "level no action" becomes
	// "level_no_action". The cast keeps negative char values away from isalnum.
	for (char &ch : n)
		if (!isalnum((unsigned char)ch))
			ch = '_';
	return n;
});

// A handler that asks for its thread without having one is reported once
// per action; its result still carries the wake bit.
TEST(FlowDispatch, WakeWithoutThreadWarnsOnce)
{
	k::irq_chip chip = recording_chip();
	unsigned irq = new_line(&chip, k::handle_simple_irq);
	k::irq_desc *desc = desc_of(irq);
	k::irqaction action = {};
	action.handler = handler;
	action.name = "lonely";
	desc->action = &action;
	// Cleared directly instead of through enable_irq; on a disabled line the simple flow would
	// just mark the interrupt pending and skip the handler.
	desc->irq_common_data.state &= ~k::IRQD_IRQ_DISABLED;
	answer = k::IRQ_WAKE_THREAD;

	morva_test::LogConsole log;
	deliver(irq);
	deliver(irq);
	std::string msg = "IRQ " + std::to_string(irq) + " device lonely returned IRQ_WAKE_THREAD but no thread function";
	size_t first = log.out.find(msg);
	ASSERT_NE(first, std::string::npos) << log.out;
	// The search starts one past the first hit, so a second report from the second delivery would
	// be found.
	EXPECT_EQ(log.out.find(msg, first + 1), std::string::npos);
	desc->action = nullptr;
	free_line(irq);
}

// Lines without a flow: the report, the count and the trap message.
TEST(FlowDispatch, BadInterruptIsReportedAndCounted)
{
	morva_test::boot_irq_core();
	// Takes one free number from 16 up and sets no flow, so the delivery ends in the core's
	// handler for bad interrupts.
	int irq = k::__irq_alloc_descs(-1, 16, 1, 0, nullptr, nullptr);
	ASSERT_GE(irq, 16);
	morva_test::LogConsole log;
	unsigned before = k::kstat_irqs_cpu(unsigned(irq), 0);
	deliver(unsigned(irq));
	EXPECT_EQ(k::kstat_irqs_cpu(unsigned(irq), 0), before + 1);
	EXPECT_TRUE(log.has("irq " + std::to_string(irq) + ", desc: ")) << log.out;
	EXPECT_TRUE(log.has("IRQ_NOREQUEST set")) << log.out;
	char trap[64];
	snprintf(trap, sizeof trap, "unexpected IRQ trap at vector %02x", irq);
	EXPECT_TRUE(log.has(trap)) << log.out;
	free_line(unsigned(irq));
}

} // namespace
