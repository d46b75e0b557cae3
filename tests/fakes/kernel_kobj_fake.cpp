// Fake /sys/kernel object until the kernel's own sysfs objects exist: null,
// so directories made under it sit at the top of the fake sysfs.
#include "morva/kobject.h"

namespace kernel {
struct kobject *kernel_kobj;
}
