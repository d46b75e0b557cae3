// The log on the hosted board: printing from every CPU at once, time stamps
// from the scheduler clock, caller ids, and output deferred to interrupt work.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "board/board.h"
#include "../../kernel/cpuhp_internal.h"
#include "morva/console.h"
#include "morva/irq_work.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/sched_clock.h"
#include "morva/cpuhotplug.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace k = kernel;

namespace {

// A console that records each write with the CPU and context it ran in.
struct RecordingConsole {
	struct write_rec {
		std::string text;
		int cpu;
		bool hardirq;
	};
	k::console con{};
	std::mutex lock;
	std::vector<write_rec> writes;

	static RecordingConsole *self(k::console *c)
	{
		return (RecordingConsole *)((char *)c - __builtin_offsetof(RecordingConsole, con));
	}
	static void write(k::console *c, const char *s, unsigned n)
	{
		// Several CPUs may be printing, so the entry is added under the lock that all() also
		// takes.
		RecordingConsole *rc = self(c);
		std::lock_guard<std::mutex> g(rc->lock);
		rc->writes.push_back({std::string(s, n), board::this_cpu(), k::in_hardirq()});
	}
	// Registered for its lifetime.
	explicit RecordingConsole(const char *name)
	{
		strncpy(con.name, name, sizeof(con.name) - 1);
		con.write = write;
		con.index = 0;
		k::register_console(&con);
	}
	// Unregistering comes before the members are destroyed, so no write can reach a dead vector or
	// mutex.
	~RecordingConsole() { k::unregister_console(&con); }
	std::string all()
	{
		std::lock_guard<std::mutex> g(lock);
		std::string s;
		for (auto &w : writes)
			s += w.text;
		return s;
	}
};

struct record {
	std::string text;
	k::u32 caller_id;
	k::u64 seq;
	k::u64 ts_nsec;
};

std::vector<record> records_since(k::u64 from)
{
	static char buf[1024];
	std::vector<record> out;
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	// The read may return a later record than the one asked for when older ones are gone, so the
	// next step starts from the number really read. The text is copied out because buf is used
	// again for the next record.
	for (k::u64 s = from; k::prb_read_valid(k::prb, s, &r); s = info.seq + 1)
		out.push_back({std::string(buf, info.text_len), info.caller_id, info.seq, info.ts_nsec});
	return out;
}

// The board's virtual time as the scheduler clock (1 GHz: exact ns), set up
// while it still reads 0 so the clock runs on from there without a jump.
k::u64 read_board_ns() { return board::clock_ns(); }

// Each test gets a new machine, but the clock is registered once per process: the static's
// initializer runs only in the first SetUp, and the comma expression merely gives it a value.
class PrintkBoard : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool clock = (k::sched_clock_register(read_board_ns, 64, 1000000000), true);
		(void)clock;
		// Per-CPU printk data is ready (as after the per-CPU set-up): several
		// CPUs print at once.
		k::setup_log_buf(0);
	}
	board::machine m;
};

TEST_F(PrintkBoard, EveryCpuAtOnceReachesTheConsoleOnceInOrder)
{
	RecordingConsole rc("conc");
	// Dropping that line lets the number of console lines be compared directly with the number of
	// records.
	rc.writes.clear(); // the "enabled" line
	k::u64 from = k::prb_next_reserve_seq(k::prb);

	constexpr int per_cpu = 60;
	std::atomic<int> ready{0};
	std::map<int, int> pid_of_cpu;
	std::mutex pid_lock;
	auto body = [&](int cpu) {
		{
			std::lock_guard<std::mutex> g(pid_lock);
			pid_of_cpu[cpu] = k::get_current()->pid;
		}
		// A starting gate: nobody prints until all four CPUs have arrived, so that the loops
		// overlap.
		ready++;
		while (ready.load() < 4)
			board::poll();
		for (int i = 0; i < per_cpu; i++)
			printk(KERN_INFO "cpu%d msg %d\n", cpu, i);
	};
	std::vector<board::task *> tasks;
	// cpu is captured by value because it changes with each turn of the loop; the rest is shared
	// by reference and stays alive until the joins.
	for (int cpu = 1; cpu < 4; cpu++)
		tasks.push_back(board::task_start(cpu, [&, cpu] { body(cpu); }));
	// CPU 0 takes part from the test itself. It must come after the others are started, since body
	// waits for all four.
	body(0);
	for (auto *t : tasks)
		board::task_join(t);

	std::vector<record> recs = records_since(from);
	ASSERT_EQ(recs.size(), 4u * per_cpu);
	// Each line once, and the console saw them in record order.
	std::string out = rc.all();
	size_t pos = 0;
	std::map<std::string, int> seen;
	for (const record &r : recs) {
		// The search starts behind the previous match, so a line out of order is not found. The "]
		// " in front and the newline behind make the match exact: "cpu1 msg 1" cannot match "cpu1
		// msg 10".
		size_t at = out.find("] " + r.text + "\n", pos);
		ASSERT_NE(at, std::string::npos) << "record " << r.seq << " '" << r.text << "' missing or out of order";
		// This ends two characters short of the line's end, as the match began with "] ", but it
		// is past the start of the match, so the same line cannot be found again.
		pos = at + r.text.size();
		seen[r.text]++;
	}
	for (auto &s : seen)
		EXPECT_EQ(s.second, 1) << s.first;
	// Nothing printed twice: the console text has exactly one line per record.
	EXPECT_EQ((size_t)std::count(out.begin(), out.end(), '\n'), recs.size());

	// Caller ids: each CPU's task, distinct.
	std::map<int, k::u32> id_of_cpu;
	for (const record &r : recs) {
		int cpu = -1, n = -1;
		ASSERT_EQ(std::sscanf(r.text.c_str(), "cpu%d msg %d", &cpu, &n), 2);
		// The id is checked against the pid that the CPU in the message noted for itself, which
		// ties each record to the task that printed it.
		EXPECT_EQ(r.caller_id, (k::u32)pid_of_cpu[cpu]) << r.text;
		id_of_cpu[cpu] = r.caller_id;
	}
	ASSERT_EQ(id_of_cpu.size(), 4u);
	for (int a = 0; a < 4; a++)
		for (int b = a + 1; b < 4; b++)
			EXPECT_NE(id_of_cpu[a], id_of_cpu[b]);
}

TEST_F(PrintkBoard, TimeStampAndCallerIdOutsideTasks)
{
	RecordingConsole rc("time");
	// Taken after the console is registered, so its "enabled" line is not among the two records
	// expected below.
	k::u64 from = k::prb_next_reserve_seq(k::prb);

	// Moves the clock to exactly 1.5 s, whatever it reads now. The subtraction is unsigned, so the
	// clock must not be past that point yet.
	board::advance_ns(1500000000ull - board::clock_ns());
	pr_info("at one and a half\n");
	// In hard-interrupt context the caller is the CPU, with the top bit set.
	board::run_on(2, [] {
		// Raising the count is enough to make the code believe it is in a hard interrupt; it must
		// be lowered again before the function returns.
		k::preempt_count_add(k::HARDIRQ_OFFSET);
		pr_info("from an interrupt\n");
		k::preempt_count_sub(k::HARDIRQ_OFFSET);
	});

	std::vector<record> recs = records_since(from);
	ASSERT_EQ(recs.size(), 2u);
	EXPECT_EQ(recs[0].ts_nsec, 1500000000ull);
	EXPECT_EQ(recs[0].caller_id, (k::u32)k::get_current()->pid);
	// The top bit 0x80000000 marks a CPU number instead of a pid, and the 2 is the CPU.
	EXPECT_EQ(recs[1].caller_id, 0x80000002u);
	EXPECT_NE(rc.all().find("[    1.500000] at one and a half\n"), std::string::npos) << rc.all();
}

TEST_F(PrintkBoard, DeferredOutputRunsAsInterruptWorkOnTheCallersCpu)
{
	RecordingConsole rc("defer");
	// Starts at the count that includes the "enabled" line; from here each step must add exactly
	// one write.
	size_t before = rc.writes.size();

	// Both ways must behave the same: store the record, print nothing, and leave lazy work behind.
	// They log the same text so that one set of checks serves both.
	struct step {
		const char *what;
		void (*print)();
	} steps[] = {
		{"printk_deferred", [] { printk_deferred(KERN_ERR "deferred one\n"); }},
		{"printk in a printk-safe section", [] {
			 k::__printk_safe_enter();
			 pr_err("deferred one\n");
			 k::__printk_safe_exit();
		 }},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		board::run_on(3, [&] {
			s.print();
			EXPECT_EQ(rc.writes.size(), before) << "the caller printed it";
			EXPECT_TRUE(k::irq_work_needs_cpu()) << "lazy: waits for the tick";
			// This CPU's next tick.
			unsigned long flags = k::arch_local_irq_save();
			k::preempt_count_add(k::HARDIRQ_OFFSET); // in its interrupt
			// The lazy work runs here, so the console write happens on CPU 3 in interrupt context,
			// as the checks after run_on confirm.
			k::irq_work_tick();
			k::preempt_count_sub(k::HARDIRQ_OFFSET);
			k::arch_local_irq_restore(flags);
		});
		ASSERT_EQ(rc.writes.size(), before + 1);
		EXPECT_NE(rc.writes.back().text.find("deferred one\n"), std::string::npos);
		EXPECT_EQ(rc.writes.back().cpu, 3);
		EXPECT_TRUE(rc.writes.back().hardirq);
		before = rc.writes.size();
	}
	// A direct printk prints at once and leaves no work.
	pr_err("direct\n");
	EXPECT_EQ(rc.writes.size(), before + 1);
	// Work left pending here would mean that direct output had also queued a deferred flush.
	EXPECT_FALSE(k::irq_work_needs_cpu());
}

TEST_F(PrintkBoard, UnregisterWaitsForConsoleListReaders)
{
	k::console c{};
	strcpy(c.name, "gone");
	c.write = [](k::console *, const char *, unsigned) {};
	k::register_console(&c);

	// Phase 1 says the reader is inside its read section, phase 2 that the unregister is about to
	// start. Without the first wait the unregister could finish before there was a reader to wait
	// for.
	std::atomic<int> phase{0};
	std::atomic<bool> reader_left{false};
	board::task *reader = board::task_start(1, [&] {
		int cookie = k::console_srcu_read_lock();
		phase = 1;
		while (phase.load() < 2)
			board::poll();
		// Keeps the read section open long enough for the unregister to begin while it is still
		// held.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// Set before the unlock, so an unregister that really waited is bound to see it true.
		reader_left = true;
		k::console_srcu_read_unlock(cookie);
	});
	while (phase.load() < 1)
		board::poll();
	phase = 2;
	EXPECT_EQ(k::unregister_console(&c), 0);
	EXPECT_TRUE(reader_left) << "exit may run only after the readers that could see the console";
	board::task_join(reader);
}

TEST_F(PrintkBoard, LateInitFlushesWhenCpusComeAndGo)
{
	ASSERT_EQ(k::printk_late_init(), 0);
	// The online state gets its number at run time from the dynamic range, so it has to be looked
	// up by name; the dead state has a fixed number.
	int online_state = k::cpuhp_find_state("printk:online");
	EXPECT_GE(online_state, k::CPUHP_AP_ONLINE_DYN);
	EXPECT_LE(online_state, k::CPUHP_AP_ONLINE_DYN_END);
	EXPECT_EQ(k::cpuhp_find_state("printk:dead"), k::CPUHP_PRINTK_DEAD);
	struct {
		int (*startup)(unsigned int);
		int (*teardown)(unsigned int);
	} online_cb, dead_cb;
	const k::cpuhp_step *online_row = k::cpuhp_get_step(static_cast<enum k::cpuhp_state>(online_state));
	const k::cpuhp_step *dead_row = k::cpuhp_get_step(k::CPUHP_PRINTK_DEAD);
	online_cb = {online_row->startup.single, online_row->teardown.single};
	dead_cb = {dead_row->startup.single, dead_row->teardown.single};
	auto *online = &online_cb, *dead = &dead_cb;
	// Each state has one callback only: output is flushed after a CPU has come up and after one
	// has gone.
	ASSERT_TRUE(online->startup && !online->teardown);
	ASSERT_TRUE(dead->teardown && !dead->startup);

	RecordingConsole rc("hotp");
	// The callbacks are called directly, as if CPU 1 had come or gone, without taking a CPU
	// through hotplug.
	for (auto fn : {online->startup, dead->teardown}) {
		size_t before = rc.writes.size();
		// Interrupts off: the deferred output's irq work waits.
		unsigned long flags = k::arch_local_irq_save();
		printk_deferred(KERN_ERR "waiting for a CPU\n");
		EXPECT_EQ(rc.writes.size(), before);
		EXPECT_EQ(fn(1), 0);
		// Interrupts are still off, so this write can only come from the callback.
		ASSERT_EQ(rc.writes.size(), before + 1);
		EXPECT_NE(rc.writes.back().text.find("waiting for a CPU"), std::string::npos);
		k::arch_local_irq_restore(flags);
		// With interrupts back on, the pending work may run but finds nothing left to print.
		EXPECT_EQ(rc.writes.size(), before + 1);
	}
	// Takes both states out again without running their callbacks (the false), so they do not stay
	// registered after this test.
	k::__cpuhp_remove_state(static_cast<enum k::cpuhp_state>(online_state), false);
	k::__cpuhp_remove_state(k::CPUHP_PRINTK_DEAD, false);
}

} // namespace
