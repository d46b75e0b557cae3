// Housekeeping CPU sets from "isolcpus=" and "nohz_full=". Written only by
// the boot options, read-only once secondary CPUs run.
#include "morva/sched/isolation.h"
#include "morva/bitmap-str.h"
#include "morva/bug.h"
#include "morva/ctype.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/start_kernel.h"
#include "morva/string.h"

// Turns the CPU lists of two boot options into one housekeeping record and answers queries against
// it. Both option handlers end in housekeeping_setup, which inverts the isolated list into the set
// of CPUs that keep doing kernel chores and stores it per type. The masks take effect for queries
// only after housekeeping_init sets housekeeping_overridden, so option parsing must come first.
// Until then, and for types no option named, the mask queries answer as if no CPU were isolated.
KERNEL_BEGIN

constinit struct housekeeping housekeeping = {};
constinit bool housekeeping_overridden = false;

namespace {

bool flagged(enum hk_type type) { return housekeeping_overridden && (housekeeping.flags & (1ul << type)); }

// Common to both options: 1 when taken, 0 when refused (the record stays
// as it was).
int housekeeping_setup(char *str, unsigned long flags)
{
	// No tickless operation for busy CPUs in this build.
	if ((flags & HK_FLAG_TICK) && !(housekeeping.flags & HK_FLAG_TICK)) {
		pr_warn("Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n");
		return 0;
	}
	// The option lists the isolated CPUs; what gets stored is the complement. With possible CPUs
	// 0-3 and the list "2-3", staging becomes 0-1.
	struct cpumask non_housekeeping = {};
	if (bitmap_parselist(str, cpumask_bits(&non_housekeeping), (int)nr_cpu_ids) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}
	struct cpumask staging;
	cpumask_andnot(&staging, cpu_possible_mask, &non_housekeeping);
	struct cpumask usable;
	cpumask_and(&usable, &staging, cpu_present_mask);
	unsigned int first = cpumask_first(&usable);
	// At least one CPU that is present and within the setup_max_cpus limit must stay for
	// housekeeping; otherwise the boot CPU is taken back from the isolated set.
	if (first >= nr_cpu_ids || first >= setup_max_cpus) {
		unsigned int boot = (unsigned int)smp_processor_id();
		cpumask_set_cpu(boot, &staging);
		cpumask_clear_cpu(boot, &non_housekeeping);
		if (!housekeeping.flags)
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", boot);
	}
	// Also reached when the boot CPU was the only one listed: nothing is left to isolate, so the
	// record stays untouched.
	if (cpumask_empty(&non_housekeeping))
		return 0;

	unsigned long iter;
	if (!housekeeping.flags) {
		for (iter = 0; iter < HK_TYPE_MAX; iter++)
			if (flags & (1ul << iter))
				cpumask_copy(&housekeeping.cpumasks[iter], &staging);
	} else {
		// All overlapping types are compared before any mask is copied, so a mismatch leaves the
		// first option's record whole.
		for (iter = 0; iter < HK_TYPE_MAX; iter++) {
			unsigned long bit = 1ul << iter;
			if ((flags & bit) && (housekeeping.flags & bit) &&
			    !cpumask_equal(&staging, &housekeeping.cpumasks[iter])) {
				pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
				return 0;
			}
		}
		// Only types the earlier option did not set are filled in.
		for (iter = 0; iter < HK_TYPE_MAX; iter++) {
			unsigned long bit = 1ul << iter;
			if ((flags & bit) && !(housekeeping.flags & bit))
				cpumask_copy(&housekeeping.cpumasks[iter], &staging);
		}
	}
	housekeeping.flags |= flags;
	return 1;
}

bool starts_with(const char *s, const char *word) { return !strncmp(s, word, strlen(word)); }

} // namespace

bool housekeeping_enabled(enum hk_type type) { return housekeeping.flags & (1ul << type); }

// The returned pointer refers to shared storage, either the record or cpu_possible_mask, so
// callers must not free it.
const struct cpumask *housekeeping_cpumask(enum hk_type type)
{
	if (flagged(type))
		return &housekeeping.cpumasks[type];
	return cpu_possible_mask;
}

bool housekeeping_test_cpu(int cpu, enum hk_type type)
{
	if (flagged(type))
		return cpumask_test_cpu((unsigned int)cpu, &housekeeping.cpumasks[type]);
	return true;
}

// Without a recorded mask for the type, the task's affinity is left alone.
void housekeeping_affine(struct task_struct *t, enum hk_type type)
{
	if (flagged(type))
		set_cpus_allowed_ptr(t, &housekeeping.cpumasks[type]);
}

int housekeeping_any_cpu(enum hk_type type)
{
	if (flagged(type)) {
		unsigned int cpu = cpumask_first_and(&housekeeping.cpumasks[type], cpu_online_mask);
		// If no housekeeping CPU is online, the current CPU is returned instead; this warns once,
		// except for the timer type before the system is running.
		if (cpu < nr_cpu_ids)
			return (int)cpu;
		WARN_ON_ONCE(!(system_state < SYSTEM_RUNNING && type == HK_TYPE_TIMER));
	}
	return smp_processor_id();
}

int housekeeping_nohz_full_setup(char *str) { return housekeeping_setup(str, HK_FLAG_NOHZ_FULL); }

int housekeeping_isolcpus_setup(char *str)
{
	unsigned long flags = 0;
	// Flag words come first and the CPU list starts at the first non-letter:
	// "domain,managed_irq,2-3" advances by 7 and then 12, leaving "2-3". A known flag needs its
	// trailing comma to match.
	while (isalpha(*str)) {
		if (starts_with(str, "nohz,")) {
			str += 5;
			// housekeeping_setup refuses the whole option for this flag unless it is already
			// recorded.
			flags |= HK_FLAG_TICK;
			continue;
		}
		if (starts_with(str, "domain,")) {
			str += 7;
			flags |= HK_FLAG_DOMAIN;
			continue;
		}
		if (starts_with(str, "managed_irq,")) {
			str += 12;
			flags |= HK_FLAG_MANAGED_IRQ;
			continue;
		}
		// Any other word up to the next comma or the end: letters and
		// '_' are skipped as an unknown flag, anything else refuses.
		const char *word = str;
		// strchrnul yields the end of the string when there is no comma, so len is valid for the
		// last word too.
		int len = (int)(strchrnul(word, ',') - word);
		for (int i = 0; i < len; i++) {
			if (!isalpha(word[i]) && word[i] != '_') {
				pr_warn("isolcpus: Invalid flag %.*s\n", len, word);
				return 0;
			}
		}
		pr_info("isolcpus: Skipped unknown flag %.*s\n", len, word);
		str += len;
		if (*str == ',')
			str++;
	}
	// A bare list such as "2-3" means domain isolation.
	if (!flags)
		flags |= HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}

void housekeeping_init(void)
{
	if (!housekeeping.flags)
		return;
	// From here on flagged() can return true and the stored masks are used.
	housekeeping_overridden = true;
	for (unsigned int type = 0; type < HK_TYPE_MAX; type++) {
		if (housekeeping.flags & (1ul << type))
			WARN_ON_ONCE(cpumask_empty(&housekeeping.cpumasks[type]));
	}
}

__setup("nohz_full=", housekeeping_nohz_full_setup);
__setup("isolcpus=", housekeeping_isolcpus_setup);

KERNEL_END
