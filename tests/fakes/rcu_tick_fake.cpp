// Fake of RCU's tick hook until the RCU core lands: nothing to report.
namespace kernel {
void rcu_sched_clock_irq(int user) {}
} // namespace kernel
