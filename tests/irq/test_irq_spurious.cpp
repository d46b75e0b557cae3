// The spurious detector in virtual jiffies (the window that disables a
// line, the one that just does not, isolated unclaimed interrupts), the
// poller's pass over disabled lines, "irqpoll" misrouting over the other
// shared lines, "noirqdebug"; and resend: an edge line without retrigger
// replayed once through the tasklet, refusals, injection.
#include "irq/irq_test.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/irq_context.h"
#include "morva/jiffies.h"
#include "morva/timer.h"
#include "support/log_console.h"

using namespace irq_test;

namespace kernel {
extern bool noirqdebug;
extern int irqfixup;
} // namespace kernel

namespace {

constexpr unsigned IRQS_SPURIOUS_DISABLED = 0x0002, IRQS_REPLAY = 0x0040;

// Per cookie: how many calls, and how many of the first calls go unclaimed.
struct dev {
	int calls = 0;
	int unclaimed_first = 0; // -1: all
};

k::irqreturn_t handler(int, void *cookie)
{
	dev *d = (dev *)cookie;
	int n = d->calls++;
	return (d->unclaimed_first < 0 || n < d->unclaimed_first) ? k::IRQ_NONE : k::IRQ_HANDLED;
}

struct Spurious : ::testing::Test {
	k::irq_chip chip = recording_chip();
	std::vector<unsigned> lines;
	std::vector<std::pair<unsigned, dev *>> requested;

	unsigned line(k::irq_flow_handler_t flow = k::handle_edge_irq)
	{
		unsigned irq = new_line(&chip, flow);
		k::irq_clear_status_flags(irq, k::IRQ_NOREQUEST);
		lines.push_back(irq);
		return irq;
	}
	void request(unsigned irq, dev *d, unsigned long flags = k::IRQF_SHARED)
	{
		ASSERT_EQ(k::request_irq(irq, handler, flags, "spur", d), 0);
		requested.push_back({irq, d});
	}
	static void SetUpTestSuite() { k::init_timers(); }
	void SetUp() override
	{
		k::irqfixup = 0;
		k::noirqdebug = false;
		fakes::reset_warnings();
		k::softirq_init();
	}
	void TearDown() override
	{
		// Jiffies jumped without ticks: let the wheel catch up.
		k::run_timer_softirq();
		for (auto &r : requested)
			k::free_irq(r.first, r.second);
		for (unsigned irq : lines)
			free_line(irq);
		k::irqfixup = 0;
		k::noirqdebug = false;
		rec = recorder();
		EXPECT_EQ(k::local_softirq_pending(), 0u);
	}
	static unsigned istate(unsigned irq) { return desc_of(irq)->istate; }
};

struct window_case {
	const char *what;
	int unclaimed;          // of 100000 deliveries, the first ones
	unsigned long spacing;  // jiffies between deliveries
	bool disabled;
};

TEST_F(Spurious, DetectorWindow)
{
	const window_case cases[] = {
		{"all unclaimed, close together", -1, 0, true},
		{"exactly 99900 unclaimed", 99900, 0, false},
		{"99901 unclaimed", 99901, 0, true},
		{"unclaimed 9 jiffies apart", -1, 9, true},
		{"unclaimed 11 jiffies apart", -1, 11, false},
	};
	for (const window_case &c : cases) {
		SCOPED_TRACE(c.what);
		unsigned irq = line();
		dev d;
		d.unclaimed_first = c.unclaimed;
		request(irq, &d);
		morva_test::LogConsole log;
		for (int i = 0; i < 100000; i++) {
			kernel::jiffies = kernel::jiffies + c.spacing;
			deliver(irq);
		}
		EXPECT_EQ(d.calls, 100000);
		char msg[40];
		snprintf(msg, sizeof msg, "Disabling IRQ #%u\n", irq);
		EXPECT_EQ(log.has(msg), c.disabled) << log.out;
		EXPECT_EQ(log.has("nobody cared"), c.disabled);
		EXPECT_EQ(bool(istate(irq) & IRQS_SPURIOUS_DISABLED), c.disabled);
		EXPECT_EQ(k::irqd_irq_disabled(&desc_of(irq)->irq_data), c.disabled);
		// The window restarts either way.
		EXPECT_EQ(desc_of(irq)->irq_count, 0u);
		if (c.unclaimed < 0 && !c.spacing)
			EXPECT_EQ(desc_of(irq)->irqs_unhandled, 0u);
		// Once disabled, deliveries no longer reach the handler.
		deliver(irq);
		EXPECT_EQ(d.calls, c.disabled ? 100000 : 100001);
		k::run_timer_softirq();
	}
}

// Moves jiffies on by n and runs what the timer wheel has due.
void jiffies_forward(unsigned long n)
{
	k::jiffies_64 += n;
	k::run_timer_softirq();
}

TEST_F(Spurious, DisabledLineIsPolledEveryTenJiffies)
{
	unsigned irq = line();
	dev d;
	d.unclaimed_first = -1;
	request(irq, &d);
	unsigned quiet = line();
	dev q;
	request(quiet, &q);
	{
		morva_test::LogConsole log;
		for (int i = 0; i < 100000; i++)
			deliver(irq);
	}
	ASSERT_TRUE(istate(irq) & IRQS_SPURIOUS_DISABLED);
	// Jiffy by jiffy: when the poller ran the stuck line's handler. The
	// wheel may run a timer a little late, never early.
	std::vector<unsigned long> polls;
	for (unsigned long j = 1; j <= 100; j++) {
		int before = d.calls;
		jiffies_forward(1);
		EXPECT_LE(d.calls, before + 1);
		if (d.calls != before)
			polls.push_back(j);
	}
	ASSERT_GE(polls.size(), 4u);
	EXPECT_GE(polls[0], 10u);
	for (size_t i = 1; i < polls.size(); i++)
		EXPECT_GE(polls[i] - polls[i - 1], 10u);
	// Only the disabled line is polled, and it stays disabled.
	EXPECT_EQ(q.calls, 0);
	EXPECT_TRUE(k::irqd_irq_disabled(&desc_of(irq)->irq_data));
	EXPECT_FALSE(istate(irq) & k::IRQD_IRQ_INPROGRESS);
}

TEST_F(Spurious, IrqpollTriesTheOtherEligibleLines)
{
	unsigned stuck = line();
	dev s;
	s.unclaimed_first = -1;
	request(stuck, &s);
	struct other {
		const char *what;
		unsigned long flags;
		bool disable;
		bool tried;
	} others[] = {
		{"shared", k::IRQF_SHARED, false, true},
		{"shared, disabled", k::IRQF_SHARED, true, false},
		{"not shared", 0, false, false},
		{"shared timer", k::IRQF_SHARED | k::__IRQF_TIMER, false, false},
	};
	std::vector<dev> devs(std::size(others));
	for (size_t i = 0; i < std::size(others); i++) {
		unsigned irq = line();
		request(irq, &devs[i], others[i].flags);
		if (others[i].disable)
			k::disable_irq(irq);
	}
	for (int fixup : {0, 2}) {
		SCOPED_TRACE(fixup);
		k::irqfixup = fixup;
		for (dev &d : devs)
			d.calls = 0;
		deliver(stuck);
		for (size_t i = 0; i < std::size(others); i++)
			EXPECT_EQ(devs[i].calls, fixup && others[i].tried ? 1 : 0) << others[i].what;
	}
	// A claimed one elsewhere takes this delivery off the unclaimed count.
	EXPECT_EQ(desc_of(stuck)->irqs_unhandled, 1u);
	for (size_t i = 0; i < std::size(others); i++)
		if (others[i].disable)
			k::enable_irq(lines[i + 1]);
}

TEST_F(Spurious, NoirqdebugLinesAreNeverExamined)
{
	unsigned before = line();
	dev b;
	b.unclaimed_first = -1;
	request(before, &b);
	k::noirqdebug = true;
	unsigned after = line();
	dev a;
	a.unclaimed_first = -1;
	request(after, &a);
	deliver(before);
	deliver(after);
	EXPECT_EQ(desc_of(before)->irqs_unhandled, 1u);
	EXPECT_EQ(desc_of(after)->irqs_unhandled, 0u);
}

// Resend.

int retrigger_result;
int retrigger(k::irq_data *)
{
	rec.add("retrigger");
	return retrigger_result;
}

struct resend_case {
	const char *what;
	bool level, retrigger, enforce_irqctx;
	int first, second;
	bool replayed_by_tasklet;
};

TEST_F(Spurious, EdgeMissedWhileDisabledIsResent)
{
	const resend_case cases[] = {
		{"edge, no retrigger", false, false, false, 0, -EBUSY, true},
		{"edge, retrigger", false, true, false, 0, -EBUSY, false},
		{"level", true, false, false, -EINVAL, -EINVAL, false},
		{"hard-interrupt-only edge", false, false, true, -EINVAL, -EINVAL, false},
	};
	for (const resend_case &c : cases) {
		SCOPED_TRACE(c.what);
		chip.irq_retrigger = c.retrigger ? retrigger : nullptr;
		retrigger_result = 1;
		unsigned irq = line(c.level ? k::handle_level_irq : k::handle_edge_irq);
		if (c.level)
			k::irq_set_status_flags(irq, k::IRQ_LEVEL);
		if (c.enforce_irqctx)
			k::irqd_set(&desc_of(irq)->irq_data, k::IRQD_HANDLE_ENFORCE_IRQCTX);
		dev d;
		request(irq, &d, 0);
		rec.take();

		k::local_bh_disable();
		EXPECT_EQ(k::irq_inject_interrupt(irq), c.first);
		EXPECT_EQ(k::irq_inject_interrupt(irq), c.second);
		EXPECT_EQ(rec.take(), c.retrigger ? "retrigger" : "");
		EXPECT_EQ(d.calls, 0);
		k::local_bh_enable();
		EXPECT_EQ(d.calls, c.replayed_by_tasklet ? 1 : 0);
		if (c.replayed_by_tasklet)
			EXPECT_FALSE(istate(irq) & IRQS_REPLAY);
		// Replayed now, so it can be replayed again.
		if (c.replayed_by_tasklet) {
			EXPECT_EQ(k::irq_inject_interrupt(irq), 0);
			k::local_bh_disable();
			k::local_bh_enable();
			EXPECT_EQ(d.calls, 2);
		}
	}
	chip.irq_retrigger = nullptr;
}

TEST_F(Spurious, EnableReplaysAnEdgeThatCameWhileDisabled)
{
	unsigned irq = line();
	dev d;
	request(irq, &d, 0);
	k::disable_irq(irq);
	deliver(irq);
	EXPECT_EQ(d.calls, 0);
	EXPECT_TRUE(istate(irq) & IRQS_PENDING);
	k::local_bh_disable();
	k::enable_irq(irq);
	EXPECT_TRUE(istate(irq) & IRQS_REPLAY);
	k::local_bh_enable();
	EXPECT_EQ(d.calls, 1);
	EXPECT_FALSE(istate(irq) & (IRQS_REPLAY | IRQS_PENDING));
}

TEST_F(Spurious, InjectionNeedsAnActivatedLine)
{
	EXPECT_EQ(k::irq_inject_interrupt(4000), -EINVAL);
	unsigned irq = line();
	EXPECT_EQ(k::irq_inject_interrupt(irq), -EINVAL);
}

} // namespace
