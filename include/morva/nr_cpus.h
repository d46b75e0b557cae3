// The most CPUs this system runs: the size of every per-CPU table.
#pragma once
#include "morva/linkage.h"

KERNEL_BEGIN

constexpr unsigned int NR_CPUS = 4;

KERNEL_END
