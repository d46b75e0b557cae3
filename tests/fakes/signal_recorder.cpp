// See signal_recorder.h.
#include "fakes/signal_recorder.h"
#include "morva/compiler.h"

namespace fakes {
signal_sent sent;
int dead;
int dead_count;
} // namespace fakes

namespace kernel {
int force_sig_fault(int sig, int code, void __user *addr)
{
	fakes::sent.sig = sig;
	fakes::sent.code = code;
	fakes::sent.addr = (unsigned long)addr;
	fakes::sent.count++;
	return 0;
}
struct task_struct;
// The target task is ignored: the signal is recorded and counted just like a forced one.
int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *)
{
	return force_sig_fault(sig, code, addr);
}
// Carries no fault details, so code and addr keep their earlier values.
void force_sig(int sig)
{
	fakes::sent.sig = sig;
	fakes::sent.count++;
}
// Returns to its caller, so the code under test runs on after the recorded death.
void make_task_dead(int signr)
{
	fakes::dead = signr;
	fakes::dead_count++;
}
} // namespace kernel
