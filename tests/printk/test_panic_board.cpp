// Panic on the hosted board: the other CPUs stopped, the notifiers in
// priority order, the timeout counted in virtual time, the restart chain, the
// end line when there is no timeout, and a second CPU's panic.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include "board/board.h"
#include "fakes/smp_stop_fake.h"
#include "asm/delay.h"
#include "asm/irqflags.h"
#include "morva/console.h"
#include "morva/cpumask.h"
#include "morva/notifier.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/reboot.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace k = kernel;

namespace {

void stderr_write(k::console *, const char *s, unsigned n)
{
	ssize_t r = write(2, s, n);
	(void)r;
}

// A busy-wait timer on a virtual clock that every read moves on by 10 us,
// so the panic's delays pass in virtual time. (Not the board's clock: the
// stopped CPUs stay in their stop interrupt, which the board's time steps
// would wait for.)
constexpr unsigned long delay_hz = 10000000;
std::atomic<k::u64> delay_clock_ns{0};
unsigned long read_moving_timer()
{
	k::u64 now = delay_clock_ns += 10000;
	return (unsigned long)(now / (1000000000 / delay_hz));
}
const struct kernel::delay_timer moving_timer = {read_moving_timer, delay_hz};

std::atomic<k::u64> panic_started_ns{0};

bool log_has(const char *text)
{
	static char buf[1024];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	for (k::u64 s = 0; k::prb_read_valid(k::prb, s, &r); s = info.seq + 1)
		if (std::string(buf, info.text_len).find(text) != std::string::npos)
			return true;
	return false;
}

// Restart handler: reports when it ran and what it saw, then ends the
// program as a board reset would.
int restart_call(k::notifier_block *, unsigned long mode, void *cmd)
{
	k::u64 ms = (delay_clock_ns.load() - panic_started_ns.load()) / 1000000;
	std::fprintf(stderr, "restart mode %lu after %llu ms, online %#lx, stopped %#x, self-stopped %#x\n", mode,
		     (unsigned long long)ms, k::__cpu_online_mask.bits[0], fakes::stopped_cpus(),
		     fakes::self_stopped_cpus());
	std::fflush(stderr);
	_exit(log_has("intruder") ? 3 : 0);
}
k::notifier_block restart_nb = {restart_call, nullptr, 0};

int notify_call(k::notifier_block *nb, unsigned long, void *msg)
{
	std::fprintf(stderr, "notifier %d: %s, stopped %#x\n", nb->priority, (const char *)msg,
		     fakes::stopped_cpus());
	return k::NOTIFY_DONE;
}
k::notifier_block notifiers[] = {{notify_call, nullptr, 0}, {notify_call, nullptr, 10}, {notify_call, nullptr, -5}};

// A fresh four-CPU machine, a console on stderr and the moving delay timer.
void board_with_stderr_console()
{
	board::init();
	static k::console c{};
	strcpy(c.name, "err");
	c.write = stderr_write;
	k::register_console(&c);
	k::register_current_timer_delay(&moving_timer);
}

// Two busy CPUs and one idle, the notifiers and the restart handler; then
// panic on CPU 0.
[[noreturn]] void run_panic(int timeout, bool second_cpu_panics)
{
	board_with_stderr_console();
	for (auto &nb : notifiers)
		k::atomic_notifier_chain_register(&k::panic_notifier_list, &nb);
	k::register_restart_handler(&restart_nb);
	k::panic_timeout = timeout;

	std::atomic<int> running{0};
	for (int cpu = 1; cpu <= 2; cpu++) {
		board::task_start(cpu, [&, cpu] {
			running++;
			if (cpu == 2 && second_cpu_panics) {
				// Masked, so the stop request cannot end it first.
				k::arch_local_irq_disable();
				while (!k::panic_in_progress())
					;
				k::panic("intruder");
			}
			for (;;)
				k::arch_local_irq_restore(k::arch_local_irq_save());
		});
	}
	while (running.load() < 2)
		board::poll();
	panic_started_ns = delay_clock_ns.load();
	k::panic("first %d\n", 7);
}

class PanicBoardDeathTest : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicBoardDeathTest, OneSecondTimeoutStopsNotifiesCountsAndRestarts)
{
	EXPECT_EXIT(run_panic(1, false), ::testing::ExitedWithCode(0),
		    "Kernel panic - not syncing: first 7\n"
		    "(.|\n)*notifier 10: first 7, stopped 0xe\n"
		    "notifier 0: first 7, stopped 0xe\n"
		    "notifier -5: first 7, stopped 0xe\n"
		    "(.|\n)*Rebooting in 1 seconds..\n"
		    "(.|\n)*restart mode 2 after 10[0-9][0-9] ms, online 0x1, stopped 0xe, self-stopped 0\n");
}

TEST_F(PanicBoardDeathTest, NegativeTimeoutRestartsAtOnce)
{
	EXPECT_EXIT(run_panic(-1, false), ::testing::ExitedWithCode(0),
		    "Kernel panic - not syncing: first 7\n(.|\n)*notifier -5: first 7, stopped 0xe\n"
		    "restart mode 2 after [0-9]? ms, online 0x1, stopped 0xe, self-stopped 0\n");
}

TEST_F(PanicBoardDeathTest, NoTimeoutEndsWithTheEndLine)
{
	EXPECT_DEATH(run_panic(0, false),
		     "notifier -5: first 7, stopped 0xe\n(.|\n)*---\\[ end Kernel panic - not syncing: first 7 \\]---\n");
}

TEST_F(PanicBoardDeathTest, PanicPrintMemoryAndReplay)
{
	// Bit 2: the memory report after the notifiers; bit 32: every record
	// again at the end (the console's own "enabled" line comes back).
	EXPECT_DEATH(
		{
			k::panic_print = 2 | 32;
			run_panic(0, false);
		},
		"notifier -5: first 7, stopped 0xe\n(.|\n)*Mem-Info:(.|\n)*legacy console \\[err0\\] enabled(.|\n)*"
		"---\\[ end Kernel panic - not syncing: first 7 \\]---\n");
}

TEST_F(PanicBoardDeathTest, SecondCpuPanickingStopsItself)
{
	// CPU 2 stops itself and never prints its panic (exit code 3 if it did).
	EXPECT_EXIT(run_panic(-1, true), ::testing::ExitedWithCode(0),
		    "Kernel panic - not syncing: first 7\n(.|\n)*restart mode 2 after [0-9]+ ms, online 0x1, stopped 0xe, "
		    "self-stopped 0x4\n");
}

TEST_F(PanicBoardDeathTest, RebootFailsWithoutARestartHandler)
{
	EXPECT_DEATH(
		{
			board_with_stderr_console();
			k::panic_timeout = -1;
			k::panic("no handler");
		},
		"Kernel panic - not syncing: no handler\n(.|\n)*Reboot failed -- System halted\n");
}

// A timeout whose milliseconds do not fit an int still counts down: the
// blink reports time spent, so the countdown ends after a few blinks.
long big_blink_calls;
long big_blink(int state)
{
	big_blink_calls++;
	return 1000000000; // ms
}
int big_restart(k::notifier_block *, unsigned long, void *)
{
	std::fprintf(stderr, "restart after %ld blinks\n", big_blink_calls);
	_exit(0);
}
k::notifier_block big_restart_nb = {big_restart, nullptr, 0};

TEST_F(PanicBoardDeathTest, TimeoutBeyondIntMillisecondsStillCountsDown)
{
	EXPECT_EXIT(
		{
			board::init();
			k::register_current_timer_delay(&moving_timer);
			k::register_restart_handler(&big_restart_nb);
			k::panic_blink = big_blink;
			k::panic_timeout = 2147484; // * 1000 > INT_MAX
			k::panic("long wait");
		},
		::testing::ExitedWithCode(0), "restart after 3 blinks\n");
}

} // namespace
