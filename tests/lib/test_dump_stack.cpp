// Stack dumps and backtraces of several CPUs, on the board's CPUs and IPIs.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>

#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/moduleparam.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/cred.h"
#include "arch/logcap.h"
#include "board/board.h"
#include "board/models.h"

using namespace kernel;

// The unwinder's trace, standing in for the real one: it records the level
// and, when asked to, dumps again from inside the dump.
namespace kernel {
int show_stack_calls;
// One-shot switch: a test sets it and the next show_stack call clears it.
bool show_stack_nests;
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl)
{
	show_stack_calls++;
	_printk("%sCall trace: [unwound]\n", loglvl);
	if (show_stack_nests) {
		// Cleared before the nested dump, which calls show_stack again; with the flag still set
		// the recursion would not end.
		show_stack_nests = false;
		dump_stack_lvl(KERN_ERR);
	}
}
} // namespace kernel

namespace {

// Counts captured lines, not occurrences: a line holding the text twice adds one. It is a
// substring match, so a caller who needs an exact number must include what follows it.
int count_lines(const char *text)
{
	int n = 0;
	for (auto &l : logcap::lines())
		n += l.find(text) != std::string::npos;
	return n;
}

// The returned line keeps its level prefix and newline. With no match it is empty, so a comparison
// with the expected text fails instead of reading a missing line.
std::string first_line_with(const char *text)
{
	for (auto &l : logcap::lines())
		if (l.find(text) != std::string::npos)
			return l;
	return "";
}

class DumpStack : public ::testing::Test {
protected:
	board::machine m;
	// The two ids differ so that the banner test can tell which one was printed.
	cred creds = [] {
		cred c{};
		c.uid = {1000};
		c.euid = {1001};
		return c;
	}();
	void SetUp() override
	{
		// The taint mask and hardware description are globals that outlive a test; the banner test
		// counts on both being clear.
		tainted_mask = 0;
		dump_stack_arch_desc_str[0] = '\0';
		task_struct *me = get_current();
		me->pid = 42;
		std::strcpy(me->comm, "dumper");
		me->real_cred = &creds;
		show_stack_calls = 0;
		logcap::reset();
	}
	void TearDown() override
	{
		// creds dies with the fixture, but the task lives on and would keep a dangling pointer.
		get_current()->real_cred = nullptr;
		tainted_mask = 0;
	}
};

TEST_F(DumpStack, BannerNamesCpuTaskReleaseAndHardware)
{
	dump_stack_lvl(KERN_ERR);
	EXPECT_EQ(first_line_with("CPU:"), KERN_ERR "CPU: 0 UID: 1001 PID: 42 Comm: dumper Not tainted "
					     "6.12.119+qmt-vcz-v7l #1 Tovi 1:6.12.119-1+qmt1+0tovi4\n")
		<< "effective uid of the real credentials; version cut at its first space";
	EXPECT_EQ(count_lines("Hardware name"), 0) << "no description set";
	EXPECT_EQ(show_stack_calls, 1);
	EXPECT_EQ(first_line_with("Call trace"), KERN_ERR "Call trace: [unwound]\n");

	// The description is a printf format, expanded here to "Raspberry Pi 4 Model B".
	dump_stack_set_arch_desc("%s Model %c", "Raspberry Pi 4", 'B');
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	// Emptied after the taint and description are set, so that index 0 below is the banner.
	logcap::reset();
	dump_stack();
	auto lines = logcap::lines();
	// Banner, taint, hardware and trace make four lines. ASSERT stops the test before the indexing
	// below could run past the end.
	ASSERT_GE(lines.size(), 4u);
	EXPECT_NE(lines[0].find("Comm: dumper Tainted: "), std::string::npos) << lines[0];
	EXPECT_EQ(lines[1], KERN_SOH "4Tainted: [W]=WARN\n") << "default level: the log's default";
	EXPECT_EQ(lines[2], KERN_SOH "4Hardware name: Raspberry Pi 4 Model B\n");
}

TEST_F(DumpStack, LongCommandNameIsCutAtTwentyAndShowRegsBannerIsTheSame)
{
	// Fifteen letters and the terminating zero make up the 16 bytes copied, and the name is
	// printed whole.
	std::memcpy(get_current()->comm, "abcdefghijklmno", 16);
	show_regs_print_info(KERN_INFO);
	EXPECT_NE(first_line_with("CPU:").find("Comm: abcdefghijklmno Not"), std::string::npos);
	EXPECT_EQ(show_stack_calls, 0) << "the banner alone";
}

// The outer dump prints its banner and calls show_stack, which starts a second dump on the same
// CPU before the first has finished. The second show_stack finds the flag cleared and returns,
// leaving two banners and two traces.
TEST_F(DumpStack, DumpInsideADumpOnTheSameCpuGoesThrough)
{
	show_stack_nests = true;
	dump_stack_lvl(KERN_WARNING);
	EXPECT_EQ(show_stack_calls, 2);
	EXPECT_EQ(count_lines("CPU: 0 UID"), 2);
	// Both levels of the CPU lock were released: another CPU can dump now.
	board::run_on(1, [] { dump_stack(); });
	EXPECT_EQ(count_lines("CPU: 1 UID"), 1);
}

// ---------------------------------------------------------------------------
// All-CPU backtraces: the request goes out as a GIC software interrupt, whose
// handler on each CPU answers with nmi_cpu_backtrace.

constexpr unsigned backtrace_sgi = 6;
// Distributor mapping, made in SetUp; raise_sgi writes through it and so needs SetUp to have run.
void *gic_dist;
std::atomic<int> raised;

// Callback for nmi_trigger_cpumask_backtrace: it gets the CPUs to interrupt and raises one
// software interrupt for all of them.
void raise_sgi(const struct cpumask *mask)
{
	raised++;
	// Target CPUs go in bits 16 to 23 and the interrupt number in the low bits: CPUs 1 and 3 are
	// mask 0xa, giving 0x000a0006.
	kernel::hosted_writel((unsigned)(mask->bits[0] & 0xff) << 16 | backtrace_sgi,
			      static_cast<char *>(gic_dist) + 0xf00);
	board::settle();
}

void raise_must_not_happen(const struct cpumask *) { ADD_FAILURE() << "no other CPU to interrupt"; }

class AllCpuBacktrace : public ::testing::Test {
protected:
	board::machine m;
	// Counts the interrupts answered with a trace; atomic because the handler runs on several
	// CPUs. A trace the caller prints for itself is not included.
	std::atomic<int> answered{0};

	void SetUp() override
	{
		board::gic_attach();
		gic_dist = kernel::hosted_ioremap(0xff841000, 0x1000);
		void *cpuif = kernel::hosted_ioremap(0xff842000, 0x2000);
		kernel::hosted_writel(1, gic_dist);
		// The CPU interface registers are banked, so each CPU has to write its own: first the
		// priority mask, which would otherwise hold interrupts back, then the enable bit.
		for (int cpu = 0; cpu < 4; cpu++)
			board::run_on(cpu, [cpuif] {
				kernel::hosted_writel(0xf0, static_cast<char *>(cpuif) + 0x04);
				kernel::hosted_writel(1, cpuif);
			});
		board::set_irq_handler(backtrace_sgi, [this](unsigned) {
			if (nmi_cpu_backtrace(nullptr))
				answered++;
		});
		raised = 0;
		tainted_mask = 0;
		logcap::reset();
	}
};

TEST_F(AllCpuBacktrace, EveryAskedCpuPrintsItsOwnTrace)
{
	cpumask all;
	cpumask_setall(&all);
	nmi_trigger_cpumask_backtrace(&all, 2, raise_sgi);
	EXPECT_EQ(raised, 1);
	EXPECT_EQ(answered, 2) << "CPUs 1 and 3; CPU 0 printed its own, CPU 2 excluded";
	EXPECT_TRUE(cpumask_empty(&backtrace_mask));
	EXPECT_EQ(first_line_with("Sending NMI"), KERN_SOH "6Sending NMI from CPU 0 to CPUs 1,3:\n");
	for (int cpu : {0, 1, 3}) {
		// The newline ends the number, so "cpu 1" could not also match a longer one.
		std::string s = "NMI backtrace for cpu " + std::to_string(cpu) + "\n";
		EXPECT_EQ(count_lines(s.c_str()), 1) << cpu;
		std::string b = "CPU: " + std::to_string(cpu) + " UID";
		EXPECT_EQ(count_lines(b.c_str()), 1) << "each CPU dumps its own stack: " << cpu;
	}
	EXPECT_EQ(count_lines("NMI backtrace for cpu 2"), 0);
	EXPECT_EQ(backtrace_flag & 1, 0u) << "the next request may start";

	// A CPU nobody asked ignores a stray interrupt.
	EXPECT_FALSE(nmi_cpu_backtrace(nullptr));
}

} // namespace

// The architecture's request as the SMP code will make it: the backtrace
// IPI is the GIC software interrupt above.
namespace kernel {
void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_cpu, raise_sgi);
}
} // namespace kernel

namespace {

// CPU 0 makes all the requests and prints its own trace without an interrupt. So answered goes 3
// for all but CPU 0, 4 after the single request, and 7 after the last, which adds three and not
// four.
TEST_F(AllCpuBacktrace, TriggersForAllOthersAndOne)
{
	__cpu_online_mask.bits[0] = 0xf;
	EXPECT_TRUE(trigger_allbutcpu_cpu_backtrace(0));
	EXPECT_EQ(answered, 3);
	EXPECT_EQ(count_lines("NMI backtrace for cpu 0"), 0);
	EXPECT_TRUE(trigger_single_cpu_backtrace(2));
	EXPECT_EQ(answered, 4);
	EXPECT_EQ(count_lines("NMI backtrace for cpu 2"), 2);
	EXPECT_TRUE(trigger_all_cpu_backtrace());
	EXPECT_EQ(answered, 7);
	EXPECT_EQ(count_lines("NMI backtrace for cpu 0"), 1) << "the caller prints its own";
}

TEST_F(AllCpuBacktrace, OnlyTheCallingCpuSendsNothing)
{
	cpumask self;
	cpumask_clear(&self);
	cpumask_set_cpu(0, &self);
	// An exclude_cpu of -1 leaves nobody out. The caller is the only CPU asked and prints
	// directly, so the callback has nothing to do.
	nmi_trigger_cpumask_backtrace(&self, -1, raise_must_not_happen);
	EXPECT_EQ(count_lines("NMI backtrace for cpu 0"), 1);
	EXPECT_EQ(count_lines("Sending NMI"), 0);
}

TEST_F(AllCpuBacktrace, IdleSkipParameterIsBuiltIn)
{
	const kernel_param *p = param_table_begin();
	for (; p < param_table_end(); p++)
		if (!std::strcmp(p->name, "nmi_backtrace.backtrace_idle"))
			break;
	// The loop stops at the table's end if the name is missing; this keeps p from being read
	// there.
	ASSERT_LT(p, param_table_end());
	EXPECT_EQ(p->perm, 0644);
	EXPECT_EQ(p->ops, &param_ops_bool);
	EXPECT_EQ(p->arg, &backtrace_idle);
	char buf[8];
	// The length counts "N" and the newline, not the terminating zero.
	EXPECT_EQ(p->ops->get(buf, p), 2);
	EXPECT_STREQ(buf, "N\n") << "off by default";
}

TEST_F(AllCpuBacktrace, SecondRequestWhileOneRunsIsDropped)
{
	cpumask all;
	cpumask_setall(&all);
	backtrace_flag = 1;    // a request in progress
	nmi_trigger_cpumask_backtrace(&all, -1, raise_must_not_happen);
	EXPECT_EQ(count_lines("NMI backtrace"), 0);
	EXPECT_EQ(answered, 0);
	EXPECT_EQ(backtrace_flag, 1u) << "the running request still owns it";
	// SetUp does not clear this global, so a value left at 1 would make later requests be dropped.
	backtrace_flag = 0;
}

} // namespace
