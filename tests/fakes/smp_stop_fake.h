// Test stand-in for stopping CPUs until the SMP code lands, on the hosted
// board: smp_send_stop raises every other online CPU's interrupt input with a
// root dispatcher of its own (so a test that stops CPUs installs no other
// interrupt entry); a CPU taking it, or calling panic_smp_self_stop, marks
// itself offline and waits with interrupts masked for good.
#pragma once

namespace fakes {
// CPUs that stopped, as a bit mask.
unsigned stopped_cpus();
// Those of them that stopped through panic_smp_self_stop.
unsigned self_stopped_cpus();
} // namespace fakes
