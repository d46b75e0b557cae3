// sigreturn and rt_sigreturn over fuzzed frames in simulated user memory:
// whatever the frame holds (registers, status, mask, VFP record, alternate
// stack) and wherever the stack pointer is, the restored status is a user
// one with interrupts enabled. Input: a selector byte (bit 0: rt; bits 1-3:
// the stack pointer's offset into the mapped page in words), then the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "board/board.h"
#include "asm/signal_frame.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "morva/signal.h"
#include "morva/sched.h"

using namespace kernel;

namespace {

constexpr u32 BASE = 0x10000, SIZE = 0x2000;
alignas(THREAD_SIZE) unsigned char kstack[THREAD_SIZE];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	static bool ready = false;
	if (!ready) {
		board::user_reset();
		board::user_map(BASE, SIZE, board::uprot::read_write);
		get_current()->stack = kstack;
		ready = true;
	}
	bool rt = data[0] & 1;
	u32 sp = BASE + 0x100 + ((data[0] >> 1) & 7) * 4;
	static uint8_t frame[SIZE - 0x200];
	memset(frame, 0, sizeof frame);
	memcpy(frame, data + 1, size - 1 < sizeof frame ? size - 1 : sizeof frame);
	board::user_poke(sp, frame, sizeof frame);

	struct pt_regs *regs = task_pt_regs(get_current());
	memset(regs, 0, sizeof *regs);
	regs->ARM_sp = sp;
	regs->ARM_cpsr = USR_MODE;
	if (rt)
		sys_rt_sigreturn(regs);
	else
		sys_sigreturn(regs);
	if ((regs->ARM_cpsr & MODE_MASK) != USR_MODE || (regs->ARM_cpsr & PSR_I_BIT))
		abort();

	// What sigreturn forced or restored goes before the next input.
	struct task_struct *t = get_current();
	sigemptyset(&t->pending.signal);
	sigemptyset(&t->blocked);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	t->sas_ss_sp = 0;
	t->sas_ss_size = 0;
	t->sas_ss_flags = 0;
	t->sighand->action[SIGSEGV - 1].handler = nullptr;
	return 0;
}
