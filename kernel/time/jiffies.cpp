// The jiffies count.
#include "morva/jiffies.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

// jiffies is the low word of jiffies_64 (little-endian), one object under
// two names. The second name is given in assembly: a compiler alias would
// make the address checker of the hosted build see a 4-byte object there.
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
#ifdef MORVA_HOSTED
asm(".globl _ZN6kernel7jiffiesE\n.set _ZN6kernel7jiffiesE, _ZN6kernel10jiffies_64E\n");
#else
asm(".globl jiffies\n.set jiffies, jiffies_64\n");
#endif

DEFINE_RAW_SPINLOCK(jiffies_lock);
constinit seqcount_t jiffies_seq = SEQCNT_ZERO(jiffies_seq);

u64 get_jiffies_64(void)
{
	unsigned int seq;
	u64 ret;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		ret = jiffies_64;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return ret;
}

KERNEL_END
