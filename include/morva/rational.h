// Best rational approximation under numerator and denominator limits.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);

KERNEL_END
