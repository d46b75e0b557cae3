// Greatest common divisor and least common multiple.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

KERNEL_END
