// Stand-in for signal delivery and task death until the signals and exit
// code exist: records the last signal forced on the current task and the
// last death (a sent signal is recorded like a forced one), so trap and fault tests can check what the kernel decided.
#pragma once

namespace fakes {

struct signal_sent {
	int sig = 0, code = 0;
	unsigned long addr = 0;
	int count = 0; // signals forced since the last reset
};

extern signal_sent sent;
extern int dead;       // the signal number of the last make_task_dead, 0 for none
extern int dead_count; // make_task_dead calls since the last reset

inline void reset_signals()
{
	sent = {};
	dead = 0;
	dead_count = 0;
}

} // namespace fakes
