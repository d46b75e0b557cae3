// The lowest address user space may map: mmap_min_addr is the larger of the
// administrator's setting (dac_mmap_min_addr) and the security modules' floor.
#include "morva/capability.h"
#include "morva/mm.h"

KERNEL_BEGIN

constexpr unsigned long DEFAULT_MMAP_MIN_ADDR = 4096;

unsigned long mmap_min_addr = DEFAULT_MMAP_MIN_ADDR;
unsigned long dac_mmap_min_addr = DEFAULT_MMAP_MIN_ADDR;

KERNEL_END
