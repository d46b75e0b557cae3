// Requesting and freeing lines: flag checks, sharing rules, oneshot bits,
// forced threading, auto-enable, delivery to the requested handlers, the
// free path's shutdown and misuse, per-CPU requests.
#include "irq/irq_test.h"
#include <cstdarg>
#include <cstdio>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "support/workqueue_drive.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/kthread.h"
#include "morva/irq_context.h"
#include "morva/percpu.h"
#include "morva/sched/task.h"
#include "morva/smp.h"
#include "support/hotplug.h"
#include "support/log_console.h"

using namespace irq_test;

// Handler threads are real kernel threads (kthreadd on a machine brought up
// through the hot-plug core). This program links the creation call wrapped
// (-Wl,--wrap): each creation is recorded, and thread_error makes it fail
// instead.
namespace {
// The creation call's data pointer is taken to be the action the thread will serve. The tests
// compare it by address and do not look inside it.
struct thread_made {
	k::irqaction *action;
	std::string name;
};
std::vector<thread_made> threads_made;
// Zero lets creation go through; otherwise a negative errno such as -ENOMEM, handed back as an
// error pointer.
int thread_error;
} // namespace

using kthread_fn = int (*)(void *);
// The linker wraps by symbol, so these names carry the C++ mangled form of
// kernel::kthread_create_on_node behind the __real_ and __wrap_ prefixes. If that function's
// signature changes, both names and the linker option must change with it, or the wrapper no
// longer applies.
extern "C" k::task_struct *__real__ZN6kernel22kthread_create_on_nodeEPFiPvES0_iPKcz(kthread_fn fn, void *data,
										  int node, const char *fmt, ...);
extern "C" k::task_struct *__wrap__ZN6kernel22kthread_create_on_nodeEPFiPvES0_iPKcz(kthread_fn fn, void *data,
										  int node, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	// Recorded before the error check, so a creation that is made to fail counts too.
	threads_made.push_back({(k::irqaction *)data, name});
	if (thread_error)
		return k::ERR_PTR(thread_error);
	// The variable arguments cannot be passed on to another variadic function, so the expanded
	// name goes through "%s". That also keeps a percent sign in the name from being read as a
	// format.
	return __real__ZN6kernel22kthread_create_on_nodeEPFiPvES0_iPKcz(fn, data, node, "%s", name);
}

namespace kernel {
extern bool force_irqthreads_key;
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id);
} // namespace kernel

namespace {

// Must match the core's own bit in istate: SharerRevivesALineTheDetectorTurnedOff sets it by hand
// and expects the core to act on it.
constexpr unsigned IRQS_SPURIOUS_DISABLED = 0x0002;

// Request's SetUp zeroes the counters. PercpuRequest does not, so a case there clears calls_a
// itself before it delivers.
int calls_a, calls_b;
void *last_cookie;
k::irqreturn_t handler_a(int, void *dev)
{
	calls_a++;
	last_cookie = dev;
	return k::IRQ_HANDLED;
}
// Claims nothing and leaves last_cookie alone, so last_cookie reports what handler_a was given.
k::irqreturn_t handler_b(int, void *dev)
{
	calls_b++;
	return k::IRQ_NONE;
}
// Serves as an address to compare and as a thread body; no case counts its runs.
k::irqreturn_t thread_t(int, void *) { return k::IRQ_HANDLED; }

// New lines start not requestable until a controller driver maps them.
unsigned requestable_line(k::irq_chip *chip, k::irq_flow_handler_t handle)
{
	unsigned irq = new_line(chip, handle);
	k::irq_clear_status_flags(irq, k::IRQ_NOREQUEST);
	return irq;
}

int resources_requested, resources_released;
// The comma operator counts the call and then yields 0, which reports success to the core.
int request_resources(k::irq_data *) { return ++resources_requested, 0; }
void release_resources(k::irq_data *) { resources_released++; }

// A level line on the recording chip, which also counts its resource calls.
struct Request : ::testing::Test {
	board::machine machine{morva_test::hotplug_config(1)};
	// The line holds a pointer to this member, so TearDown has to free the line before the fixture
	// goes away. Being per fixture, it also lets a case change the chip's flags without touching
	// other cases.
	k::irq_chip chip = recording_chip();
	unsigned irq = 0;
	// Only the addresses matter: they are the cookies that tell two users of one line apart.
	int dev1 = 0, dev2 = 0;
	void SetUp() override
	{
		chip.irq_request_resources = request_resources;
		chip.irq_release_resources = release_resources;
		ASSERT_EQ(morva_test::hotplug_boot(1), 1u);
		// The board's memory map is empty, so the thread limit is its floor
		// of 20; a line's 32 oneshot sharers need a thread each.
		ASSERT_EQ(k::sysctl_max_threads_set(200), 0);
		irq = requestable_line(&chip, k::handle_level_irq);
		// The resets come after bring-up and line creation, so threads, warnings and chip calls
		// from those steps do not count towards a case.
		threads_made.clear();
		thread_error = 0;
		calls_a = calls_b = 0;
		resources_requested = resources_released = 0;
		k::force_irqthreads_key = false;
		fakes::reset_warnings();
		rec.take();
	}
	// A case may end, or stop at a failed assertion, with actions still installed. Each pass frees
	// the head of the list by its own cookie, so the loop ends when the list is empty.
	void TearDown() override
	{
		// Whatever a case left installed goes before the line does.
		while (desc()->action)
			k::free_irq(irq, desc()->action->dev_id);
		// The switch is global and would force threading in whatever test runs next.
		k::force_irqthreads_key = false;
		rec = recorder();
		free_line(irq);
	}
	k::irq_desc *desc() { return desc_of(irq); }
	// Walks n steps down the line's action list and gives null if the list is shorter. With two
	// users, action(0) is the first, action(1) takes one step to the second, and action(2) is
	// null. New sharers are found at the tail, so n follows the order of requests.
	k::irqaction *action(int n = 0)
	{
		k::irqaction *a = desc()->action;
		while (a && n--)
			a = a->next;
		return a;
	}
	bool started() { return k::irqd_is_started(&desc()->irq_data); }
};

// Each row is turned down for its own reason. After each one the line must still have no action
// and must not be started, so the rows can share the fixture's line without any cleanup between
// them.
TEST_F(Request, RefusedRequestsLeaveTheLineAlone)
{
	unsigned noreq = new_line(&chip, k::handle_level_irq);
	k::irq_set_status_flags(noreq, k::IRQ_NOREQUEST);
	unsigned devid = requestable_line(&chip, k::handle_percpu_devid_irq);
	ASSERT_EQ(k::irq_set_percpu_devid(devid), 0);
	unsigned nochip = requestable_line(&chip, k::handle_level_irq);
	k::irq_set_chip(nochip, nullptr);
	// ret is the exact errno and warns tells whether the refusal also raises a kernel warning.
	// Only the per-CPU device line does; the others fail quietly.
	struct {
		const char *what;
		unsigned irq;
		k::irq_handler_t handler, thread_fn;
		unsigned long flags;
		bool cookie;
		int ret;
		bool warns;
	} cases[] = {
		{"not connected", k::IRQ_NOTCONNECTED, handler_a, nullptr, 0, true, -ENOTCONN, false},
		{"shared without cookie", irq, handler_a, nullptr, k::IRQF_SHARED, false, -EINVAL, false},
		{"shared, no auto-enable", irq, handler_a, nullptr, k::IRQF_SHARED | k::IRQF_NO_AUTOEN, true, -EINVAL, false},
		{"conditional suspend unshared", irq, handler_a, nullptr, k::IRQF_COND_SUSPEND, true, -EINVAL, false},
		{"both suspend kinds", irq, handler_a, nullptr,
		 k::IRQF_SHARED | k::IRQF_NO_SUSPEND | k::IRQF_COND_SUSPEND, true, -EINVAL, false},
		{"no handler at all", irq, nullptr, nullptr, 0, true, -EINVAL, false},
		{"no descriptor", 4000, handler_a, nullptr, 0, true, -EINVAL, false},
		{"not requestable", noreq, handler_a, nullptr, 0, true, -EINVAL, false},
		{"per-CPU device line", devid, handler_a, nullptr, 0, true, -EINVAL, true},
		{"no chip", nochip, handler_a, nullptr, 0, true, -ENOSYS, false},
	};
	for (auto &c : cases) {
		fakes::reset_warnings();
		EXPECT_EQ(k::request_threaded_irq(c.irq, c.handler, c.thread_fn, c.flags, "x", c.cookie ? &dev1 : nullptr),
			  c.ret)
			<< c.what;
		EXPECT_EQ(fakes::warn_count() > 0, c.warns) << c.what;
		// Number 4000 has no descriptor to inspect, hence the check for null.
		if (k::irq_desc *d = k::irq_to_desc(c.irq)) {
			EXPECT_EQ(d->action, nullptr) << c.what;
			EXPECT_FALSE(k::irqd_is_started(&d->irq_data)) << c.what;
		}
	}
	// The chip's resource callback was not reached by any of the refusals, so there is nothing to
	// release either.
	EXPECT_EQ(resources_requested, 0);
	// TearDown frees only the fixture's own line; those made here are the case's to free.
	free_line(noreq);
	free_line(devid);
	free_line(nochip);
}

TEST_F(Request, FirstRequestStartsTheLineAndDeliveryReachesTheHandler)
{
	ASSERT_EQ(k::request_irq(irq, handler_a, k::IRQF_TRIGGER_HIGH, "dev-a", &dev1), 0);
	EXPECT_TRUE(started());
	EXPECT_EQ(resources_requested, 1);
	// Order matters: the trigger type (4, level high) is programmed before the unmask, so the line
	// cannot fire under the wrong trigger.
	EXPECT_EQ(rec.take(), "type4 unmask affinity");
	EXPECT_EQ(k::irq_get_trigger_type(irq), k::IRQ_TYPE_LEVEL_HIGH);
	EXPECT_STREQ(action()->name, "dev-a");
	EXPECT_EQ(action()->irq, irq);
	EXPECT_EQ(action()->flags & k::IRQF_ONESHOT, 0u);

	EXPECT_EQ(deliver(irq), 0);
	EXPECT_EQ(calls_a, 1);
	EXPECT_EQ(last_cookie, &dev1);

	// Asking with the shared flag is not enough, because the action already installed must allow
	// sharing as well.
	EXPECT_EQ(k::can_request_irq(irq, k::IRQF_SHARED), 0) << "held unshared";
	// The return value is the name given at request time, which shows that the right action was
	// removed. As it was the last one, the line is also shut down, deactivated and its chip
	// resources released.
	EXPECT_STREQ((const char *)k::free_irq(irq, &dev1), "dev-a");
	EXPECT_FALSE(started());
	EXPECT_FALSE(k::irqd_is_activated(&desc()->irq_data));
	EXPECT_EQ(resources_released, 1);
	EXPECT_EQ(k::can_request_irq(irq, 0), 1);
}

struct share_case {
	const char *what;
	bool mapped; // the line's trigger came from its firmware description
	unsigned long first_flags;
	// The first request then passes a null handler and thread_t, in place of handler_a without a
	// thread.
	bool first_thread_only;
	unsigned long second_flags;
	int ret;
	const char *message; // printed at error level, or null for silence
	unsigned long second_mask; // thread_mask of the second action when it joins
};

// Two requests are made on one line for each row: the first must succeed, the second must give the
// listed result. Both are freed again, so every row starts from an empty line.
TEST_F(Request, SharingRules)
{
	constexpr unsigned long S = k::IRQF_SHARED;
	// The messages print the flags in hex: shared is 80, level high 4 and level low 8, so a shared
	// low request shows as 00000088 and an unshared high one as 00000004. Rows whose message stops
	// after the irq number match only that beginning.
	share_case cases[] = {
		{"same trigger", true, S | k::IRQF_TRIGGER_HIGH, false, S | k::IRQF_TRIGGER_HIGH, 0, nullptr, 0},
		{"inherits the line's trigger", true, S | k::IRQF_TRIGGER_HIGH, false, S, 0, nullptr, 0},
		{"other trigger", true, S | k::IRQF_TRIGGER_HIGH, false, S | k::IRQF_TRIGGER_LOW, -EBUSY,
		 "genirq: Flags mismatch irq %u. 00000088 (second) vs. 00000084 (first)", 0},
		{"other trigger on an unmapped line", false, S | k::IRQF_TRIGGER_HIGH, false, S | k::IRQF_TRIGGER_LOW, 0,
		 "genirq: irq %u uses trigger mode 4; requested 8", 0},
		{"probing expects the mismatch", true, S | k::IRQF_TRIGGER_HIGH, false,
		 S | k::IRQF_PROBE_SHARED | k::IRQF_TRIGGER_LOW, -EBUSY, nullptr, 0},
		{"first not shared", true, k::IRQF_TRIGGER_HIGH, false, S | k::IRQF_TRIGGER_HIGH, -EBUSY,
		 "genirq: Flags mismatch irq %u. 00000084 (second) vs. 00000004 (first)", 0},
		{"per-CPU differs", true, S | k::IRQF_TRIGGER_HIGH, false, S | k::IRQF_PERCPU | k::IRQF_TRIGGER_HIGH,
		 -EBUSY, "genirq: Flags mismatch irq %u.", 0},
		{"oneshot differs", true, S | k::IRQF_ONESHOT | k::IRQF_TRIGGER_HIGH, true, S | k::IRQF_TRIGGER_HIGH,
		 -EBUSY, "genirq: Flags mismatch irq %u.", 0},
		{"conditional oneshot follows", true, S | k::IRQF_ONESHOT | k::IRQF_TRIGGER_HIGH, true,
		 S | k::IRQF_COND_ONESHOT | k::IRQF_TRIGGER_HIGH, 0, nullptr, 2},
	};
	for (auto &c : cases) {
		morva_test::LogConsole log;
		k::irq_handler_t h1 = c.first_thread_only ? nullptr : handler_a;
		ASSERT_EQ(k::request_threaded_irq(irq, h1, c.first_thread_only ? thread_t : nullptr, c.first_flags, "first",
						  &dev1),
			  0)
			<< c.what;
		// Read before the second request, so it shows what the first user got on its own.
		unsigned first_mask = (unsigned)action()->thread_mask;
		// Stands in for a firmware description by setting the bit directly. With it, a different
		// trigger is refused with -EBUSY; without it, the second user joins and only a message
		// tells of the difference.
		if (c.mapped)
			desc()->irq_common_data.state |= k::IRQD_DEFAULT_TRIGGER_SET;
		// Drops what the first request printed, so the checks below see the second request's
		// output alone.
		log.out.clear();
		EXPECT_EQ(k::request_threaded_irq(irq, handler_b, nullptr, c.second_flags, "second", &dev2), c.ret)
			<< c.what;
		if (c.message) {
			char want[128];
			snprintf(want, sizeof(want), c.message, irq);
			EXPECT_TRUE(log.has(want)) << c.what << ": " << log.out;
		} else {
			EXPECT_EQ(log.out.find("genirq"), std::string::npos) << c.what << ": " << log.out;
		}
		// The bit is set after the second request even in the row that began without it, which is
		// why the end of the loop has to clear it.
		EXPECT_TRUE(desc()->irq_common_data.state & k::IRQD_DEFAULT_TRIGGER_SET) << c.what;
		if (c.ret == 0) {
			ASSERT_NE(action(1), nullptr) << c.what;
			// Each oneshot user owns one bit. The first gets bit 0 (mask 1), so a conditional
			// oneshot sharer gets bit 1 (mask 2). Users without oneshot have mask 0.
			EXPECT_EQ(action(1)->thread_mask, c.second_mask) << c.what;
			EXPECT_EQ(!!(action(1)->flags & k::IRQF_ONESHOT), c.second_mask != 0) << c.what;
			EXPECT_EQ(first_mask, c.first_thread_only ? 1u : 0u) << c.what;
			// Both users hear a delivery, each with its own cookie.
			if (!c.first_thread_only) {
				calls_a = calls_b = 0;
				deliver(irq);
				EXPECT_EQ(calls_a, 1) << c.what;
				EXPECT_EQ(calls_b, 1) << c.what;
			}
			EXPECT_STREQ((const char *)k::free_irq(irq, &dev2), "second") << c.what;
			EXPECT_TRUE(started()) << c.what << ": the first user still has it";
		} else {
			EXPECT_EQ(action(1), nullptr) << c.what;
		}
		EXPECT_STREQ((const char *)k::free_irq(irq, &dev1), "first") << c.what;
		EXPECT_EQ(desc()->action, nullptr) << c.what;
		// Covers refused sharers as well: whatever was requested from the chip has been given back
		// once the line is empty.
		EXPECT_EQ(resources_requested, resources_released) << c.what;
		// The next case starts from a line without a remembered trigger.
		desc()->irq_common_data.state &= ~k::IRQD_DEFAULT_TRIGGER_SET;
	}
}

// A line has as many oneshot bits as an unsigned long, so that many oneshot users fit and the next
// is refused.
TEST_F(Request, OneshotBitsRunOut)
{
	constexpr int bits = (int)(8 * sizeof(unsigned long));
	// One cookie more than there are bits, for the request that must fail. The vector is not
	// resized afterwards, since the line holds the addresses of its elements.
	std::vector<int> cookies(bits + 1);
	for (int i = 0; i < bits; i++) {
		ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_SHARED | k::IRQF_ONESHOT, "t",
						  &cookies[i]),
			  0)
			<< i;
		// Bits are handed out lowest first: user 0 has mask 1, user 3 has mask 8.
		EXPECT_EQ(action(i)->thread_mask, 1ul << i);
	}
	EXPECT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_SHARED | k::IRQF_ONESHOT, "t",
					  &cookies[bits]),
		  -EBUSY);
	// A freed bit is handed out again.
	k::free_irq(irq, &cookies[3]);
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_SHARED | k::IRQF_ONESHOT, "t",
					  &cookies[bits]),
		  0);
	// Freeing one user and adding another leaves the list at full length, with the newcomer last.
	// It holds mask 8, the bit cookies[3] gave up, because that was the only one free.
	EXPECT_EQ(action(bits - 1)->thread_mask, 1ul << 3);
	// Threads are made before the checks: the refused request had one too.
	EXPECT_EQ(threads_made.size(), (size_t)bits + 2);
}

TEST_F(Request, ThreadOnlyRequestsNeedOneshotUnlessTheChipIsSafe)
{
	morva_test::LogConsole log;
	// With no handler, the default one only wakes the thread. A level line that is not kept masked
	// would still be asserted and fire again before the thread could quiet the device, so the core
	// refuses.
	EXPECT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, 0, "thr", &dev1), -EINVAL);
	char want[96];
	snprintf(want, sizeof(want), "genirq: Threaded irq requested with handler=NULL and !ONESHOT for thr (irq %u)", irq);
	EXPECT_TRUE(log.has(want)) << log.out;
	EXPECT_EQ(desc()->action, nullptr);
	EXPECT_EQ(resources_requested, resources_released);

	// Oneshot: the line is masked until the thread is done.
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_ONESHOT, "thr", &dev1), 0);
	EXPECT_EQ(action()->handler, k::irq_default_primary_handler);
	EXPECT_TRUE(desc()->istate & IRQS_ONESHOT);
	// The refused request above had made a thread too, so index 1 belongs to the accepted one.
	ASSERT_EQ(threads_made.size(), 2u);
	EXPECT_EQ(threads_made[1].action, action());
	EXPECT_EQ(threads_made[1].name, "irq/" + std::to_string(irq) + "-thr");
	k::free_irq(irq, &dev1);

	// A chip that cannot lose a level while masked needs neither.
	chip.flags |= k::IRQCHIP_ONESHOT_SAFE;
	// The caller still asks for oneshot, but the core drops the flag for such a chip, so the line
	// is not held masked for the thread.
	ASSERT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_ONESHOT, "thr", &dev1), 0);
	EXPECT_EQ(action()->flags & k::IRQF_ONESHOT, 0u);
	EXPECT_FALSE(desc()->istate & IRQS_ONESHOT);
	k::free_irq(irq, &dev1);
	// The same request that got -EINVAL at the start of the case now succeeds; only the chip's
	// flag differs.
	EXPECT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, 0, "thr", &dev1), 0);

	// A failed thread leaves nothing behind.
	k::free_irq(irq, &dev1);
	thread_error = -ENOMEM;
	// Taken with no action installed. An equal count after the failure shows that the action
	// allocated for the request was freed again.
	int live = fakes::live_allocations();
	EXPECT_EQ(k::request_threaded_irq(irq, nullptr, thread_t, k::IRQF_ONESHOT, "thr", &dev1), -ENOMEM);
	EXPECT_EQ(desc()->action, nullptr);
	EXPECT_EQ(fakes::live_allocations(), live);
	EXPECT_EQ(resources_requested, resources_released);
}

// Forced threading moves the caller's handler into thread_fn, installs the default primary handler
// and adds oneshot. If the caller also brought a thread function, that one moves to a secondary
// action with a thread of its own.
TEST_F(Request, ForcedThreading)
{
	k::force_irqthreads_key = true;
	struct {
		const char *what;
		k::irq_handler_t handler, thread_fn;
		unsigned long flags;
		bool forced, secondary;
	} cases[] = {
		{"plain handler", handler_a, nullptr, 0, true, false},
		{"handler and thread", handler_a, thread_t, 0, true, true},
		{"never threaded", handler_a, nullptr, k::IRQF_NO_THREAD, false, false},
		{"already oneshot", nullptr, thread_t, k::IRQF_ONESHOT, false, false},
		{"timer", handler_a, nullptr, k::IRQF_TIMER, false, false},
	};
	for (auto &c : cases) {
		threads_made.clear();
		ASSERT_EQ(k::request_threaded_irq(irq, c.handler, c.thread_fn, c.flags, "f", &dev1), 0) << c.what;
		k::irqaction *a = action();
		EXPECT_EQ(k::test_bit(k::IRQTF_FORCED_THREAD, &a->thread_flags), c.forced) << c.what;
		if (c.forced) {
			EXPECT_EQ(a->handler, k::irq_default_primary_handler) << c.what;
			EXPECT_EQ(a->thread_fn, handler_a) << c.what;
			EXPECT_TRUE(a->flags & k::IRQF_ONESHOT) << c.what;
		} else if (c.handler) {
			// The already oneshot row has no handler and skips this check; its thread_fn is the
			// caller's own.
			EXPECT_EQ(a->handler, handler_a) << c.what;
			EXPECT_EQ(a->thread_fn, nullptr) << c.what;
		}
		ASSERT_EQ(a->secondary != nullptr, c.secondary) << c.what;
		if (c.secondary) {
			EXPECT_EQ(a->secondary->handler, k::irq_forced_secondary_handler);
			EXPECT_EQ(a->secondary->thread_fn, thread_t);
			EXPECT_EQ(a->secondary->dev_id, &dev1);
			// The main action's thread is made first and the secondary's second, with "-s-" in its
			// name to tell them apart.
			ASSERT_EQ(threads_made.size(), 2u);
			EXPECT_EQ(threads_made[1].name, "irq/" + std::to_string(irq) + "-s-f");
			EXPECT_EQ(threads_made[1].action, a->secondary);
		} else {
			// One thread for a forced handler or a caller's own thread function, none when the
			// handler stays in interrupt context.
			EXPECT_EQ(threads_made.size(), a->thread_fn ? 1u : 0u) << c.what;
		}
		k::free_irq(irq, &dev1);
	}
	// A line that must not be threaded keeps its handler.
	k::irq_set_status_flags(irq, k::IRQ_NOTHREAD);
	// The line's flag has the same effect as IRQF_NO_THREAD in a request, although the caller
	// passed no flags. The action is left for TearDown to free.
	ASSERT_EQ(k::request_irq(irq, handler_a, 0, "f", &dev1), 0);
	EXPECT_EQ(action()->handler, handler_a);
}

TEST_F(Request, NestedLinesRunInTheParentsThread)
{
	k::irq_set_status_flags(irq, k::IRQ_NESTED_THREAD);
	// Success is reported as the kind of context chosen, not as 0; errors still come back as a
	// negative errno.
	EXPECT_EQ(k::request_any_context_irq(irq, handler_a, 0, "nested", &dev1), k::IRQC_IS_NESTED);
	EXPECT_EQ(action()->handler, k::irq_nested_primary_handler);
	EXPECT_EQ(action()->thread_fn, handler_a);
	EXPECT_TRUE(threads_made.empty()) << "no thread of its own";
	k::free_irq(irq, &dev1);
	// The plain request call does not move the handler over, and without a thread function a
	// nested line has nothing to run.
	EXPECT_EQ(k::request_threaded_irq(irq, handler_a, nullptr, 0, "nested", &dev1), -EINVAL);

	k::irq_clear_status_flags(irq, k::IRQ_NESTED_THREAD);
	EXPECT_EQ(k::request_any_context_irq(irq, handler_a, 0, "hard", &dev1), k::IRQC_IS_HARDIRQ);
	EXPECT_EQ(action()->handler, handler_a);
	EXPECT_EQ(k::request_any_context_irq(k::IRQ_NOTCONNECTED, handler_a, 0, "x", &dev2), -ENOTCONN);
}

TEST_F(Request, NoAutoEnableWaitsForEnable)
{
	ASSERT_EQ(k::request_irq(irq, handler_a, k::IRQF_NO_AUTOEN, "late", &dev1), 0);
	// The request leaves one disable level in place, so a single enable_irq takes depth from 1 to
	// 0 and starts the line.
	EXPECT_EQ(desc()->depth, 1u);
	EXPECT_FALSE(started());
	k::enable_irq(irq);
	EXPECT_TRUE(started());
	EXPECT_EQ(desc()->depth, 0u);
}

TEST_F(Request, SharerRevivesALineTheDetectorTurnedOff)
{
	ASSERT_EQ(k::request_irq(irq, handler_a, k::IRQF_SHARED, "a", &dev1), 0);
	// As the detector leaves it: one disable level of its own.
	desc()->istate |= IRQS_SPURIOUS_DISABLED;
	ASSERT_EQ(k::disable_irq_nosync(irq), 0);
	ASSERT_TRUE(k::irqd_irq_disabled(&desc()->irq_data));
	// The joining request clears the detector's bit and takes back its one disable level, so depth
	// goes from 1 to 0 without a call to enable_irq.
	ASSERT_EQ(k::request_irq(irq, handler_b, k::IRQF_SHARED, "b", &dev2), 0);
	EXPECT_FALSE(desc()->istate & IRQS_SPURIOUS_DISABLED);
	EXPECT_EQ(desc()->depth, 0u);
	EXPECT_FALSE(k::irqd_irq_disabled(&desc()->irq_data));
}

int released;
// Only counts, because the notifier lives on the test's stack and there is nothing to free.
void release_notifier(k::kref *) { released++; }

TEST_F(Request, FreeMisuse)
{
	ASSERT_EQ(k::request_irq(irq, handler_a, k::IRQF_SHARED, "a", &dev1), 0);

	// A cookie no action carries.
	EXPECT_EQ(k::free_irq(irq, &dev2), nullptr);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(action(), nullptr);

	// From interrupt context: refused, since freeing waits for handlers.
	fakes::reset_warnings();
	k::irq_enter();
	// The result is kept and checked after irq_exit, so the assertions themselves run outside
	// interrupt context.
	const void *name = k::free_irq(irq, &dev1);
	k::irq_exit();
	EXPECT_EQ(name, nullptr);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "Trying to free IRQ " + std::to_string(irq) + " from IRQ context!\n");
	EXPECT_NE(action(), nullptr);

	// A notifier left registered is released with the line.
	fakes::reset_warnings();
	released = 0;
	// On the stack, so the line must have dropped its pointer before the case ends; the check for
	// a null affinity_notify covers that.
	k::irq_affinity_notify n = {};
	n.notify = [](k::irq_affinity_notify *, const k::cpumask *) {};
	n.release = release_notifier;
	ASSERT_EQ(k::irq_set_affinity_notifier(irq, &n), 0);
	EXPECT_STREQ((const char *)k::free_irq(irq, &dev1), "a");
	// The warning reports the leftover notifier but does not stop the free: the action is removed
	// and the reference is dropped once.
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(desc()->affinity_notify, nullptr);
	EXPECT_EQ(released, 1);
}

// ---------------------------------------------------------------------------
// Per-CPU device-identifier lines

struct PercpuRequest : ::testing::Test {
	k::irq_chip chip = recording_chip();
	unsigned irq = 0;
	// The base of a per-CPU allocation, one int for each CPU. It is the cookie for request and
	// free, while the handler is given one CPU's copy.
	int *cookies = nullptr;
	void SetUp() override
	{
		irq = requestable_line(&chip, k::handle_percpu_devid_irq);
		ASSERT_EQ(k::irq_set_percpu_devid(irq), 0);
		cookies = (int *)k::__alloc_percpu(sizeof(int), alignof(int));
		fakes::reset_warnings();
	}
	// Unlike Request, nothing here removes leftover actions, so a case has to take its own off the
	// line before it ends, while the cookies still exist.
	void TearDown() override
	{
		k::free_percpu(cookies);
		rec = recorder();
		free_line(irq);
	}
	k::irq_desc *desc() { return desc_of(irq); }
};

TEST_F(PercpuRequest, RequestEnableDeliverFree)
{
	unsigned plain = requestable_line(&chip, k::handle_level_irq);
	struct {
		const char *what;
		unsigned irq;
		unsigned long flags;
		bool cookie;
		int ret;
	} cases[] = {
		{"no cookie", irq, 0, false, -EINVAL},
		{"not a per-CPU line", plain, 0, true, -EINVAL},
		{"flags other than the timer's", irq, k::IRQF_SHARED, true, -EINVAL},
		{"no descriptor", 4000, 0, true, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(k::__request_percpu_irq(c.irq, handler_a, c.flags, "pc", c.cookie ? cookies : nullptr), c.ret)
			<< c.what;
	free_line(plain);
	EXPECT_EQ(desc()->action, nullptr);

	ASSERT_EQ(k::__request_percpu_irq(irq, handler_a, k::IRQF_TIMER, "pc", cookies), 0);
	k::irqaction *a = desc()->action;
	EXPECT_EQ(a->flags & (k::IRQF_PERCPU | k::IRQF_NO_SUSPEND), k::IRQF_PERCPU | k::IRQF_NO_SUSPEND);
	EXPECT_TRUE(k::irqd_test(&desc()->irq_data, k::IRQD_PER_CPU));
	EXPECT_EQ(desc()->depth, 1u) << "each CPU enables its own copy";
	// A per-CPU request takes the whole line, so a second one is refused even with the same
	// cookie.
	EXPECT_EQ(k::request_percpu_irq(irq, handler_b, "again", cookies), -EBUSY);

	k::enable_percpu_irq(irq, 0);
	calls_a = 0;
	deliver(irq);
	EXPECT_EQ(calls_a, 1);
	// The handler receives the address of the running CPU's copy, not the base pointer passed to
	// the request.
	EXPECT_EQ(last_cookie, per_cpu_ptr(cookies, k::smp_processor_id()));

	// Still enabled on this CPU: refused.
	k::free_percpu_irq(irq, cookies);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text,
		  "percpu IRQ " + std::to_string(irq) + " still enabled on CPU" + std::to_string(k::smp_processor_id()) + "!\n");
	// The refused free left the action in place, so disabling this CPU's copy and freeing again
	// can succeed.
	EXPECT_EQ(desc()->action, a);
	k::disable_percpu_irq(irq);
	k::free_percpu_irq(irq, cookies);
	EXPECT_EQ(desc()->action, nullptr);
	fakes::reset_warnings();
	// With no action left, a further free only warns; the warnings were reset first so that the
	// text belongs to this call.
	k::free_percpu_irq(irq, cookies);
	EXPECT_EQ(fakes::last_warn().text, "Trying to free already-free IRQ " + std::to_string(irq) + "\n");
}

TEST_F(PercpuRequest, CallerOwnedActionIsNotFreed)
{
	// Static storage that the case owns: the core links this record into the line and must not
	// release it. It is cleared on entry because its contents outlast a single run of the case.
	static k::irqaction act;
	act = {};
	act.handler = handler_a;
	act.flags = (unsigned)(k::IRQF_PERCPU | k::IRQF_TIMER);
	act.name = "owned";
	// Per-CPU actions keep their cookie in percpu_dev_id, where request_irq actions use dev_id.
	act.percpu_dev_id = cookies;
	ASSERT_EQ(k::setup_percpu_irq(irq, &act), 0);
	// The line points at the caller's record itself, not at a copy, so the record has to stay
	// alive until it is removed.
	EXPECT_EQ(desc()->action, &act);
	k::remove_percpu_irq(irq, &act);
	EXPECT_EQ(desc()->action, nullptr);
	// The same record installs again.
	ASSERT_EQ(k::setup_percpu_irq(irq, &act), 0);
	// Removed again so that TearDown does not free the line and the cookies under an installed
	// action.
	k::remove_percpu_irq(irq, &act);

	unsigned plain = requestable_line(&chip, k::handle_level_irq);
	// The record is valid, as it was accepted twice above; the refusal comes from the line, which
	// was not set up for per-CPU device identifiers.
	EXPECT_EQ(k::setup_percpu_irq(plain, &act), -EINVAL);
	free_line(plain);
}

} // namespace
