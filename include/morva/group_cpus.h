// Spreading the CPUs over a number of groups (queue maps of multi-queue
// devices).
#pragma once
#include "morva/cpumask.h"

KERNEL_BEGIN

struct cpumask *group_cpus_evenly(unsigned int numgrps);

KERNEL_END
