// Fakes of what the scheduler needs from services not built yet: the
// release of an address space.
#include "morva/sched.h"

namespace kernel {

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
