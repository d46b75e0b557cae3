// Suspend-duration statistics: a histogram by powers of two of seconds.
#include "morva/timekeeping.h"
#include "morva/bitops.h"
#include "morva/sprintf.h"

KERNEL_BEGIN

#define NUM_BINS 32

CXX_BEGIN
namespace {
unsigned int sleep_time_bin[NUM_BINS];
} // namespace
CXX_END

// Only the low 32 bits of the seconds choose the bin.
void tk_debug_account_sleep_time(const struct timespec64 *t)
{
	int bin = fls((unsigned int)t->tv_sec);
	if (bin > NUM_BINS - 1)
		bin = NUM_BINS - 1;
	sleep_time_bin[bin]++;
}

size_t tk_debug_sleep_time_show(char *buf, size_t size)
{
	size_t n = (size_t)scnprintf(buf, size, "      time (secs)        count\n");
	n += (size_t)scnprintf(buf + n, size - n, "------------------------------\n");
	for (unsigned int bin = 0; bin < NUM_BINS; bin++) {
		if (sleep_time_bin[bin] == 0)
			continue;
		n += (size_t)scnprintf(buf + n, size - n, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin,
				       sleep_time_bin[bin]);
	}
	return n;
}

KERNEL_END
