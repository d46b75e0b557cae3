// Memory utilities shared by the whole system: overcommit accounting with
// its three policies and sysctl handlers, the kernel's mapping entry
// points, locked-memory accounting, the random offsets of the address-space
// layout and the command-line reader.
#include "vma.h"
#include "morva/percpu_counter.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/security.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/ratelimit.h"
#include "morva/sysctl.h"
#include "morva/cpumask.h"
#include "morva/prandom.h"
#include "morva/string.h"
#include "morva/init.h"
#include "morva/mm_fault.h"
#include "asm/ptrace.h"

// Charges to a per-CPU counter of committed pages feed the overcommit check, which charges first
// and gives the pages back when it refuses. The policy handler retunes that counter's batch before
// it publishes a new policy, because the strict check relies on a cheap, approximate read. Mapping
// requests pass a security hook and then run under the mmap write lock, and locked-page totals
// change under the same lock. The layout helpers turn random page counts into aligned addresses,
// while the command-line reader copies from another task's memory while holding a reference on its
// mm.
KERNEL_BEGIN

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
// In KiB; a nonzero value overrides the ratio in vm_commit_limit().
unsigned long sysctl_overcommit_kbytes;
// In KiB, like the admin reserve below: 1 << 17 is 128 MiB, or 32768 pages of 4 KiB.
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;
int vm_committed_as_batch = 32;
int randomize_va_space = 2;
int mmap_rnd_bits = 8;
int sysctl_legacy_va_layout;
long total_swap_pages;

// Pages committed by all address spaces.
static struct percpu_counter vm_committed_as;

void mmap_init(void)
{
	int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
	WARN_ON(ret);
}

void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }

// The committed counter's batch: small enough under strict accounting that
// the shared count stays close to the exact sum.
static void mm_compute_batch(int overcommit_policy)
{
	unsigned int nr = cpumask_weight(cpu_present_mask);
	if (!nr)
		nr = 1;
	// With 1048576 pages and 4 CPUs the share is 262144 pages, giving a batch of 1024 under
	// OVERCOMMIT_NEVER and 65536 under the other policies.
	u64 per_cpu = (u64)totalram_pages() / nr;
	per_cpu /= overcommit_policy == OVERCOMMIT_NEVER ? 256 : 4;
	// Clamped so that the cast to int below cannot turn negative.
	if (per_cpu > 0x7fffffff)
		per_cpu = 0x7fffffff;
	int batch = (int)per_cpu;
	// On small machines the floors decide: 64 CPUs get at least 128, and no batch falls below 32,
	// which keeps updates from hitting the shared count too often.
	if (batch < (int)(2 * nr))
		batch = (int)(2 * nr);
	if (batch < 32)
		batch = 32;
	vm_committed_as_batch = batch;
}

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	// KiB become pages by a shift of PAGE_SHIFT - 10, so 8192 KiB is 2048 pages of 4 KiB. Without
	// a KiB limit, 1048576 pages at ratio 50 allow 524288, and swap is added in both cases.
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = (unsigned long)((u64)totalram_pages() * (unsigned int)sysctl_overcommit_ratio / 100);
	return allowed + (unsigned long)total_swap_pages;
}

unsigned long vm_memory_committed(void)
{
	// Adds up every CPU's part, which is slower but more exact than the read in
	// __vm_enough_memory(). Parts folded at different moments can give a passing negative sum,
	// reported as 0.
	s64 v = __percpu_counter_sum(&vm_committed_as);
	return v < 0 ? 0 : (unsigned long)v;
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged before any test, so concurrent callers see each other's requests. On success the
	// charge stays and the caller must give it back later; only the error path undoes it here.
	vm_acct_memory(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		// Weighs this request alone against RAM plus swap, ignoring what is already committed.
		if (pages <= (long)(totalram_pages() + (unsigned long)total_swap_pages))
			return 0;
		goto error;
	}
	{
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
			// Holds back 1/32 of the caller's own mapped size, capped by the user reserve: 64000
			// mapped pages hold back 2000.
			long share = (long)(mm->total_vm / 32);
			allowed -= share < reserve ? share : reserve;
		}
		// The count already includes this request, so pages is not added again.
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
error:
	{
		static DEFINE_RATELIMIT_STATE(enough_rs, 500, 10);
		if (___ratelimit(&enough_rs, "__vm_enough_memory"))
			pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
				"__vm_enough_memory", current->pid, current->comm, (unsigned long)pages << PAGE_SHIFT);
	}
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// Folding every CPU's part needs work on each CPU; where that cannot be
// scheduled yet this CPU's part is folded.
int schedule_on_each_cpu(void (*func)(void *)) __weak;
static void sync_overcommit_as(void *unused) { percpu_counter_sync(&vm_committed_as); }

int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	// The value is parsed into a local copy, so a rejected write never touches the live policy. It
	// stays -1 when the write stored no number, and then nothing changes.
	int new_policy = -1;
	struct ctl_table t = *table;
	t.data = &new_policy;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || new_policy == -1)
		return ret;
	mm_compute_batch(new_policy);
	if (new_policy == OVERCOMMIT_NEVER) {
		// A weak function without a definition has a null address, hence the test before the call.
		if (schedule_on_each_cpu)
			schedule_on_each_cpu(sync_overcommit_as);
		else
			sync_overcommit_as(nullptr);
	}
	// Published last, so strict checks start with the new batch and after the folding above.
	sysctl_overcommit_memory = new_policy;
	return 0;
}

int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	// Ratio and KiB limit exclude each other: a successful write to one clears the other, and
	// reads leave both alone.
	if (ret == 0 && write)
		sysctl_overcommit_kbytes = 0;
	return ret;
}

int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		sysctl_overcommit_ratio = 0;
	return ret;
}

// ---------------------------------------------------------------------------
// Kernel entry points for mappings and locked memory.

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate = 0;
	// Errors come back as negative codes cast to unsigned long, so callers must test for an error
	// value before using the result as an address.
	long ret = security_mmap_file(file, prot, flag);
	if (ret)
		return (unsigned long)ret;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	LIST_HEAD(uf);
	unsigned long addr_ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, &uf);
	mmap_write_unlock(mm);
	// Runs after the unlock, and only if do_mmap() asked for pages to be populated.
	if (populate && __mm_populate)
		__mm_populate(addr_ret, populate, 1);
	return addr_ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	// Refuses a range whose end wraps past the top of unsigned long.
	if (offset + PAGE_ALIGN(len) < offset)
		return -EINVAL;
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

int __account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc, struct task_struct *task,
			bool bypass_rlim)
{
	mmap_assert_write_locked(mm);
	unsigned long locked_vm = mm->locked_vm;
	if (inc) {
		if (!bypass_rlim) {
			struct signal_struct *sig = task->signal;
			// The limit is in bytes and is compared in pages: 8 MiB gives 2048 pages of 4 KiB, so
			// 2040 locked plus 8 passes and plus 9 fails with the total unchanged. A task without
			// a signal struct has no limit.
			unsigned long limit = sig ? READ_ONCE(sig->rlim[RLIMIT_MEMLOCK].rlim_cur) >> PAGE_SHIFT : ~0UL;
			if (locked_vm + pages > limit)
				return -ENOMEM;
		}
		mm->locked_vm = locked_vm + pages;
	} else {
		WARN_ON_ONCE(pages > locked_vm);
		mm->locked_vm = locked_vm - pages;
	}
	return 0;
}

int account_locked_vm(struct mm_struct *mm, unsigned long pages, bool inc)
{
	// Nothing to account, so the lock is not taken.
	if (pages == 0 || !mm)
		return 0;
	mmap_write_guard g(&mm->mmap_lock);
	return __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
}

// ---------------------------------------------------------------------------
// Random offsets of the layout.

u32 get_random_u32(void) __weak;

// Until the random driver is linked a seeded generator serves.
static u32 mm_random_u32(void)
{
	if (get_random_u32)
		return get_random_u32();
	static struct rnd_state state = {0x2545f491u, 0x9e3779b9u, 0x7f4a7c15u, 0x6a09e667u};
	return prandom_u32_state(&state);
}

static int __init disable_randmaps(char *s)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

unsigned long arch_mmap_rnd(void)
{
	unsigned long bits = (unsigned long)mmap_rnd_bits;
	// With 8 bits the offset is 0 to 255 whole pages. randomize_va_space is not consulted here.
	return (mm_random_u32() & ((1ul << bits) - 1)) << PAGE_SHIFT;
}

unsigned long randomize_stack_top(unsigned long stack_top)
{
	unsigned long random_variable = 0;
	if (current->flags & PF_RANDOMIZE)
		random_variable = ((unsigned long)mm_random_u32() << PAGE_SHIFT) & (STACK_RND_MASK << PAGE_SHIFT);
	// Subtracted because the stack grows down; without PF_RANDOMIZE the result is just the aligned
	// top.
	return PAGE_ALIGN(stack_top) - random_variable;
}

unsigned long randomize_page(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		// Rounding start up takes the skipped bytes off the range, so the end stays put. With 4
		// KiB pages, start 0x1800 and range 0x3000 become 0x2000 and 0x2800, which leaves two
		// candidate pages, 0x2000 and 0x3000.
		unsigned long skip = PAGE_ALIGN(start) - start;
		range = range > skip ? range - skip : 0;
		start = PAGE_ALIGN(start);
	}
	if (start > ~start - range)
		range = ~start;
	range >>= PAGE_SHIFT;
	// Less than one page of room also guards the modulo below against a zero divisor.
	if (range == 0)
		return start;
	return start + ((unsigned long)(mm_random_u32() % range) << PAGE_SHIFT);
}

unsigned long arch_randomize_brk(struct mm_struct *mm) { return randomize_page(mm->brk, 0x02000000); }


bool vma_is_stack_for_current(struct vm_area_struct *vma)
{
	struct task_struct *t = current;
	if (!t->stack)
		return false;
	unsigned long sp = user_stack_pointer(task_pt_regs(t));
	// The end is included because the pointer of a still empty stack sits exactly at vm_end.
	return vma->vm_start <= sp && sp <= vma->vm_end;
}

// ---------------------------------------------------------------------------
// The command line of a task, read from its argument area.

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags) __weak;
constexpr unsigned int FOLL_FORCE = 0x10;

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	int res = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	if (!mm->arg_end || !access_process_vm)
		goto out_mm;
	{
		unsigned long arg_start, arg_end, env_start, env_end;
		{
			// The four bounds are copied under the lock to form a consistent set, and it is
			// released before the copying, which may sleep.
			spin_guard g(&mm->arg_lock);
			arg_start = mm->arg_start;
			arg_end = mm->arg_end;
			env_start = mm->env_start;
			env_end = mm->env_end;
		}
		unsigned long len = arg_end - arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);
		// A missing final NUL, with room left in the buffer, suggests the task overwrote its
		// arguments. A NUL found earlier ends the text there; otherwise the text may run on into
		// the environment. For example, 10 argument bytes without a NUL and a 64-byte buffer leave
		// up to 54 bytes for it, and the joined text is cut at its first NUL.
		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			len = strnlen(buffer, (size_t)res);
			if (len < (unsigned long)res) {
				res = (int)len;
			} else {
				len = env_end - env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				res += access_process_vm(task, env_start, buffer + res, (int)len, FOLL_FORCE);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out_mm:
	mmput(mm);
	// A byte count; no terminator is added, so callers must not treat the buffer as a C string.
	return res;
}

KERNEL_END
