// Tree RCU: the state and its node tree, the grace-period kthread,
// quiescent-state detection and reporting, callback queueing and invocation
// in the RCU softirq, and start-up. The tree has one node for the four CPUs,
// but every walk is written for several levels and stops at the root.
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"
#include "morva/sched.h"
#include "morva/jiffies.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "morva/preempt.h"
#include "morva/moduleparam.h"
#include "morva/kstrtox.h"
#include "morva/sprintf.h"
#include "morva/err.h"
#include "asm/irqflags.h"
#include "../smp_internal.h"

// Drives grace periods and the callbacks that wait for them. call_rcu puts a callback on the
// current CPU's segmented list; it is stamped with the sequence value it needs, and
// rcu_start_this_gp records that need in the nodes and flags the kthread. rcu_gp_init then fills
// each node's qsmask with the CPUs to wait for, and ticks, context switches and forcing scans
// clear the bits. When the root's mask is empty, rcu_gp_cleanup publishes the ended sequence, each
// CPU picks it up in __note_gp_changes, and rcu_do_batch invokes what became ready. Node fields
// change under the node's lock, gp_flags under the root's. rcu_init must build the tree before a
// CPU is prepared; rcu_spawn_gp_kthread comes later, and rcu_core invokes no callbacks until then.
KERNEL_BEGIN

constinit struct rcu_state rcu_state = {
	.gp_seq = RCU_GP_SEQ_INIT,
	.name = "rcu_sched",
	.abbr_char = 's',
};
struct rcu_data rcu_data_cpus[NR_CPUS];

// --- settings ----------------------------------------------------------------

constexpr long DEFAULT_RCU_BLIMIT = 10;
constexpr long DEFAULT_RCU_QHIMARK = 10000;
constexpr long DEFAULT_RCU_QLOMARK = 100;
constexpr long DEFAULT_RCU_QOVLD = 2 * DEFAULT_RCU_QHIMARK;
// All ones means "not set", which leaves zero usable as a real setting. rcu_init_geometry replaces
// it in the two forcing intervals; in jiffies_till_sched_qs it means that the delay is to be
// computed.
constexpr unsigned long JIFFIES_UNSET = ~0ul;
// A CPU whose gp_seq trails its leaf by more than this is treated as wrapped, well before the
// signed-style wrapping comparisons could turn over.
constexpr unsigned long ULONG_QUARTER = ~0ul / 4;
constexpr unsigned long RCU_JIFFIES_TILL_FORCE_QS_MAX = HZ; // one second
constexpr long RCU_RESCHED_NS_MIN = 1000000;
constexpr long RCU_RESCHED_NS_MAX = 1000000000;

// Normal batch limit. __call_rcu_core lifts a CPU's own limit to MAX_BATCH_LIMIT during a flood,
// and rcu_do_batch puts this value back once the count has fallen to qlowmark.
long blimit = DEFAULT_RCU_BLIMIT;
long qhimark = DEFAULT_RCU_QHIMARK;
long qlowmark = DEFAULT_RCU_QLOMARK;
long qovld = DEFAULT_RCU_QOVLD;
// Stays at -1 until the end of rcu_init, and overload tracking is off for any value of zero or
// below, so callbacks queued before then never touch the overload masks.
long qovld_calc = -1;
// Used as a shift: a batch may take at least the ready count shifted right by this, so long lists
// get larger batches.
int rcu_divisor = 7;
long rcu_resched_ns = 3000000;
bool use_softirq = true;
unsigned long jiffies_till_first_fqs = JIFFIES_UNSET;
unsigned long jiffies_till_next_fqs = JIFFIES_UNSET;
unsigned long jiffies_till_sched_qs = JIFFIES_UNSET;
// The delay in use, written by adjust_jiffies_till_sched_qs. rcu_watching_snap_recheck measures
// from the start of the grace period with it to decide how hard to press a CPU.
unsigned long jiffies_to_sched_qs;
int kthread_prio;
int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
int rcu_fanout_leaf = 16;
bool rcu_fanout_exact;
bool dump_tree;
int nohz_full_patience_delay;
int rcu_normal_wake_from_gp;
int rcu_scheduler_active;
int rcu_scheduler_fully_active;
int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = NUM_RCU_NODES;
int num_rcu_lvl[RCU_NUM_LVLS] = { NUM_RCU_NODES };

module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(qovld, long, 0444);
// Writable at run time, so rcu_do_batch reads it once per batch and clamps its own copy before
// shifting by it.
module_param(rcu_divisor, int, 0644);
module_param(rcu_resched_ns, long, 0644);
module_param(use_softirq, bool, 0444);
module_param(jiffies_till_sched_qs, ulong, 0444);
module_param(jiffies_to_sched_qs, ulong, 0444);
module_param(kthread_prio, int, 0444);
module_param(gp_preinit_delay, int, 0444);
module_param(gp_init_delay, int, 0444);
module_param(gp_cleanup_delay, int, 0444);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);
module_param(nohz_full_patience_delay, int, 0444);
module_param(rcu_normal_wake_from_gp, int, 0644);

namespace {

// The scheduler-enlistment delay from the forcing intervals.
void adjust_jiffies_till_sched_qs(void)
{
	// An explicit setting wins over the computed one and is taken as it is, without the floor
	// below.
	if (jiffies_till_sched_qs != JIFFIES_UNSET) {
		WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
		return;
	}
	// With both intervals at 1 the sum is 3, which the floor raises: for four CPUs it is 10 + 4 /
	// 256 = 10 jiffies.
	unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
	unsigned long floor = 10 + nr_cpu_ids / 256;
	if (j < floor)
		j = floor;
	pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", (long)j);
	WRITE_ONCE(jiffies_to_sched_qs, j);
}

int param_get_fqs_jiffies(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, 4096, "%lu\n", *(unsigned long *)kp->arg);
}

} // namespace

int param_set_first_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (ret)
		return ret;
	// Zero is accepted here, so the first scan may follow the start of a grace period without a
	// delay; the upper end is capped at one second. A string that does not parse leaves the old
	// value in place.
	WRITE_ONCE(*(unsigned long *)kp->arg, j > RCU_JIFFIES_TILL_FORCE_QS_MAX ? RCU_JIFFIES_TILL_FORCE_QS_MAX : j);
	adjust_jiffies_till_sched_qs();
	return 0;
}

int param_set_next_fqs_jiffies(const char *val, const struct kernel_param *kp)
{
	unsigned long j;
	int ret = kstrtoul(val, 0, &j);
	if (ret)
		return ret;
	// Unlike the first interval, this one may not be zero, or rcu_gp_fqs_loop would have no timed
	// sleep between its later scans.
	if (j < 1)
		j = 1;
	WRITE_ONCE(*(unsigned long *)kp->arg, j > RCU_JIFFIES_TILL_FORCE_QS_MAX ? RCU_JIFFIES_TILL_FORCE_QS_MAX : j);
	adjust_jiffies_till_sched_qs();
	return 0;
}

namespace {
const struct kernel_param_ops first_fqs_jiffies_ops = { 0, param_set_first_fqs_jiffies, param_get_fqs_jiffies,
							 nullptr };
const struct kernel_param_ops next_fqs_jiffies_ops = { 0, param_set_next_fqs_jiffies, param_get_fqs_jiffies,
							nullptr };
} // namespace
module_param_cb(jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb(jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);

// --- small helpers -----------------------------------------------------------

namespace {

// Indexed directly by gp_state, so the order must follow the RCU_GP_ values; a state added there
// needs its name at the same position here.
constexpr const char *gp_state_names[] = {
	"RCU_GP_IDLE",	    "RCU_GP_WAIT_GPS",	"RCU_GP_DONE_GPS", "RCU_GP_ONOFF",  "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",  "RCU_GP_CLEANED",
};

bool rcu_is_leaf_node(struct rcu_node *rnp) { return rnp->level == rcu_num_lvls - 1; }
int rcu_gp_in_progress(void) { return (int)seq_state(READ_ONCE(rcu_state.gp_seq)); }

static bool cpu_is_online(int cpu) { return cpumask_test_cpu((unsigned int)cpu, cpu_online_mask); }

// The result is this CPU's record only while the caller cannot migrate; after a move it would
// belong to the CPU left behind.
struct rcu_data *this_rdp(void) { return rcu_rdp(smp_processor_id()); }

// The CPU's view went stale over a long absence.
void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp)
{
	// Run with the leaf locked. Once seq_wrapped is set, __note_gp_changes takes both its "period
	// ended" and "period began" branches, whatever the sequence comparison says.
	if (ulong_cmp_lt(rdp->gp_seq + ULONG_QUARTER, rnp->gp_seq))
		WRITE_ONCE(rdp->seq_wrapped, true);
	if (ulong_cmp_lt(rdp->stall_probe_gp_seq + ULONG_QUARTER, rnp->gp_seq))
		rdp->stall_probe_gp_seq = rnp->gp_seq + ULONG_QUARTER;
}

// Clears the same two low bits as rcu_watching_snap_save, since rcu_watching_snap_stopped_since
// compares the two results for equality; masking one side differently would report a quiescent
// state that never happened.
int rcu_watching_snap(int cpu) { return ct_rcu_watching_cpu_acquire(cpu) & ~3; }

// The Tasks Trace report at every yield point; nothing until that flavour
// exists.
void rcu_tasks_trace_qs(void) {}

// May give up the CPU, so the kthread's walks call it between nodes, with no node lock held.
void cond_resched_tasks_rcu_qs(void)
{
	rcu_tasks_trace_qs();
	cond_resched();
}

} // namespace

const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs >= (short)(sizeof gp_state_names / sizeof gp_state_names[0]))
		return "???";
	return gp_state_names[gs];
}

// --- read-only interfaces of the state ---------------------------------------

unsigned long rcu_get_gp_seq(void) { return READ_ONCE(rcu_state.gp_seq); }
unsigned long rcu_exp_batches_completed(void) { return READ_ONCE(rcu_state.exp_seq); }
int rcu_get_gp_kthreads_prio(void) { return kthread_prio; }

bool rcu_is_watching(void) { return ct_rcu_watching_cpu_acquire((int)raw_smp_processor_id()) & CT_RCU_WATCHING; }

bool rcu_cpu_online(int cpu) { return rcu_rdp_cpu_online(rcu_rdp(cpu)); }
// Pairs with the barriers around the ever_online store in rcutree_report_cpu_starting: whoever
// sees true here also sees the set-up that came before it.
bool rcu_cpu_beenfullyonline(int cpu) { return smp_load_acquire(&rcu_rdp(cpu)->ever_online); }

bool rcu_watching_snap_stopped_since(struct rcu_data *rdp, int snap)
{
	// The snapshot must come from a CPU that was being watched. One taken in an extended quiescent
	// state already proves the point, so it warns and counts as stopped.
	if (WARN_ON_ONCE(!(snap & CT_RCU_WATCHING)))
		return true;
	smp_rmb();
	// Any change is enough. The CPU may be watched again by now, but the counter could not have
	// moved without passing through a quiescent state.
	return snap != rcu_watching_snap(rdp->cpu);
}

bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
	int snap = ct_rcu_watching_cpu_acquire(cpu) & ~CT_RCU_WATCHING;
	if (READ_ONCE(*vp))
		return false;
	smp_rmb();
	return snap == (ct_rcu_watching_cpu_acquire(cpu) & ~CT_RCU_WATCHING);
}

unsigned long get_state_synchronize_rcu(void)
{
	// Orders the caller's earlier updates, such as unlinking an element, before the sequence read;
	// otherwise the cookie could name a grace period that started before the element was gone.
	smp_mb();
	return seq_snap(&rcu_state.gp_seq_polled);
}

void get_state_synchronize_rcu_full(struct rcu_gp_cookie *rgosp)
{
	smp_mb();
	// Normal and expedited periods have separate counters, so the cookie holds a target for each,
	// and reaching either one satisfies it.
	rgosp->norm = seq_snap(&rcu_state.gp_seq);
	rgosp->exp = seq_snap(&rcu_state.exp_seq);
}

void get_completed_synchronize_rcu_full(struct rcu_gp_cookie *rgosp)
{
	rgosp->norm = GP_COOKIE_DONE;
	rgosp->exp = GP_COOKIE_DONE;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	// GP_COOKIE_DONE is tested first because it is a marker for "already complete" and not a
	// position in the sequence.
	if (oldstate == GP_COOKIE_DONE || seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
		// Keeps what the caller does after a true result, such as freeing memory, from being
		// ordered before the grace period that allows it.
		smp_mb();
		return true;
	}
	return false;
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_cookie *rgosp)
{
	smp_mb();
	// The normal half is checked against the root node, which rcu_gp_cleanup advances before
	// rcu_state.gp_seq, so a poller can see the end of the period a little earlier.
	if (rgosp->norm == GP_COOKIE_DONE || seq_done_exact(&rcu_get_root()->gp_seq, rgosp->norm) ||
	    rgosp->exp == GP_COOKIE_DONE || seq_done_exact(&rcu_state.exp_seq, rgosp->exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
	*flags = READ_ONCE(rcu_state.gp_flags);
	*gp_seq = seq_current(&rcu_state.gp_seq);
}

void rcu_gp_set_torture_wait(int duration) {}

namespace {
atomic_t *rcu_gp_slow_suppress;
} // namespace

void rcu_gp_slow_register(atomic_t *rgssp)
{
	// One suppressor at a time: a second registration warns and still replaces the first.
	WARN_ON_ONCE(rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
	WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress);
	WRITE_ONCE(rcu_gp_slow_suppress, (atomic_t *)nullptr);
}

void rcu_gp_slow(int delay)
{
	atomic_t *s = READ_ONCE(rcu_gp_slow_suppress);
	if (s && atomic_read(s))
		return;
	// Sleeps in one out of nodes * 3 * delay grace periods. With one node and a delay of 10, that
	// is each thirtieth period, so the slowdown per period averages out small. A registered
	// counter that is not zero suppresses it.
	if (delay > 0 && !(seq_ctr(rcu_state.gp_seq) % (unsigned long)(rcu_num_nodes * 3 * delay)))
	{
		__set_current_state(TASK_IDLE);
		schedule_timeout(delay);
	}
}

// --- the grace-period kthread ------------------------------------------------

void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_thread);
	// In task context the kthread need not wake itself, because it tests the flags again before it
	// sleeps. An interrupt that lands on it must still do so, as the kthread may have tested them
	// already and be on its way to sleep. With no flag set there is nothing for it to find.
	if ((get_current() == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

// Records that grace period gp_seq_req is needed, funnelling from the leaf
// to the root; true when the caller must wake the kthread.
// The funnel walk takes and drops node locks the analysis cannot follow.
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
	__no_thread_safety_analysis
{
	// Entered with rnp_start locked and left the same way. On a single-node tree the first pass is
	// also the root: if a period runs there, the need is recorded and false returned; if none
	// runs, the loop ends and GPF_INIT is set.
	bool ret = false;
	struct rcu_node *rnp;
	for (rnp = rnp_start; 1; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock(&rnp->lock);
		// The climb ends early if this node already carries the request or a later one, if the
		// wanted period has started, or if an upper node shows a period running, whose clean-up
		// will look at the recorded needs.
		if (ulong_cmp_ge(rnp->gp_seq_needed, gp_seq_req) || seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && seq_state(seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (seq_state(seq_current(&rnp->gp_seq)))
			goto unlock_out; // the end of that period finds the request
		// The starting node stays locked throughout and the root stays locked after the loop,
		// while nodes in between are dropped before the parent is taken. At most two node locks
		// are held at once.
		if (rnp != rnp_start && rnp->parent)
			raw_spin_unlock(&rnp->lock);
		if (!rnp->parent)
			break;
	}
	// At the root.
	if (rcu_gp_in_progress())
		goto unlock_out;
	// The root lock, held here, is also what rcu_gp_init takes to test and clear the flag, so a
	// request cannot be lost between the two.
	WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags | GPF_INIT));
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (!READ_ONCE(rcu_state.gp_thread))
		goto unlock_out; // before the kthread exists: it finds the flag
	// The caller still holds the starting node's lock, so the wake-up is left to it, to be done
	// after unlocking.
	ret = true;
unlock_out:
	// The walk may have met a need beyond the one asked for. Copying it down lets later requests
	// from this leaf or CPU stop at once.
	if (ulong_cmp_lt(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock(&rnp->lock);
	return ret;
}

namespace {

// Grace-period start; false on a spurious wake-up.
bool rcu_gp_init(void)
{
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	// Tested again under the root lock, since the wait in rcu_gp_kthread read the flag without it.
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	// Consumes the request. Needs that arise from now on are recorded in the nodes and found by
	// rcu_gp_cleanup.
	WRITE_ONCE(rcu_state.gp_flags, (short)0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq(&rnp->lock);
		return false;
	}
	// Stall-check times.
	unsigned long j = jiffies;
	WRITE_ONCE(rcu_state.gp_start, j);
	unsigned long timeout = 21 * HZ;
	smp_mb();
	WRITE_ONCE(rcu_state.stall_fqs_countdown, 0);
	WRITE_ONCE(rcu_state.stall_due, j + timeout);
	// Half of the stall time: 10.5 seconds into the period, rcu_watching_snap_recheck begins to
	// ask for reschedules of CPUs that hold it up.
	WRITE_ONCE(rcu_state.resched_due, j + timeout / 2);
	WRITE_ONCE(rcu_state.fqs_count_at_gp_start, rcu_state.fqs_count);
	// The period counts as begun before any qsmask is filled. Callbacks stamped from here on are
	// given a later period, while readers already running are covered by the masks set below.
	seq_begin(&rcu_state.gp_seq);
	// The polled sequence may already be in a period of its own. The snapshot lets rcu_gp_cleanup
	// end it only if nothing has moved it in the meantime.
	if (!seq_state(rcu_state.gp_seq_polled))
		seq_begin(&rcu_state.gp_seq_polled);
	rcu_state.polled_snap = rcu_state.gp_seq_polled;
	raw_spin_unlock_irq(&rnp->lock);

	// Online changes into the leaves.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	struct rcu_node *leaf_lo = rcu_state.level[rcu_num_lvls - 1];
	for (struct rcu_node *leaf = leaf_lo; leaf < rcu_state.node + rcu_num_nodes; leaf++) {
		local_irq_disable();
		// rcutree_report_cpu_starting holds the same lock while it changes qsmaskinitnext, so a
		// CPU coming up falls wholly before or wholly after this leaf's update.
		arch_spin_lock(&rcu_state.online_lock);
		raw_spin_lock(&leaf->lock);
		// qsmaskinit is refreshed nowhere else once the tree is built, which keeps the set of CPUs
		// fixed for the whole period; a CPU that arrives later is first waited for in the next
		// one.
		if (leaf->qsmaskinit != leaf->qsmaskinitnext || leaf->wait_blocked) {
			unsigned long oldmask = leaf->qsmaskinit;
			leaf->qsmaskinit = leaf->qsmaskinitnext;
			// Only a leaf that goes from empty to occupied has to show up in its parent. From 0 to
			// 0b0001 climbs; from 0b0001 to 0b0011 does not, as the parent's bit is already there.
			if (!oldmask != !leaf->qsmaskinit && !oldmask && !leaf->wait_blocked) {
				unsigned long mask = leaf->parent_bit;
				for (struct rcu_node *up = leaf->parent; up; up = up->parent) {
					raw_spin_lock(&up->lock);
					unsigned long had = up->qsmaskinit;
					up->qsmaskinit |= mask;
					raw_spin_unlock(&up->lock);
					// An ancestor that had bits before is already known to its own parent, so the
					// climb can stop.
					if (had)
						break;
					mask = up->parent_bit;
				}
			}
			leaf->wait_blocked = false;
		}
		raw_spin_unlock(&leaf->lock);
		arch_spin_unlock(&rcu_state.online_lock);
		local_irq_enable();
	}
	rcu_gp_slow(gp_preinit_delay);

	// Each node, root first.
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	struct rcu_data *rdp;
	// Parents come before children in the array. A leaf's report can climb as soon as its qsmask
	// is set, and must find the parent's mask already filled.
	for (rnp = rcu_state.node; rnp < rcu_state.node + rcu_num_nodes; rnp++) {
		rcu_gp_slow(gp_init_delay);
		unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
		rdp = this_rdp();
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		// The CPU running the kthread learns of the new period at once instead of at its next
		// softirq.
		if (rnp == rdp->leaf)
			(void)__note_gp_changes(rnp, rdp);
		// CPUs that are in this period's set but have since gone from qsmaskinitnext cannot report
		// for themselves, so it is done for them. With qsmask 0b0111 and qsmaskinitnext 0b0101,
		// bit 0b0010 is reported here.
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		// rcu_report_qs_rnp releases the lock and restores the flags itself, hence the unlock only
		// on the other branch.
		if ((mask || rnp->wait_blocked) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		cond_resched_tasks_rcu_qs();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
	}
	return true;
}

// One forcing scan.
void rcu_gp_fqs(bool first_time)
{
	struct rcu_node *rnp = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.fqs_count, rcu_state.fqs_count + 1);
	int countdown = READ_ONCE(rcu_state.stall_fqs_countdown);
	WARN_ON_ONCE(countdown > 3);
	if (countdown) {
		if (countdown == 1)
			WRITE_ONCE(rcu_state.stall_due, jiffies + 21 * HZ);
		WRITE_ONCE(rcu_state.stall_fqs_countdown, countdown - 1);
	}
	// The first scan takes snapshots of the watching counters; later scans compare against them,
	// so the order of the two functions matters.
	force_qs_rnp(first_time ? rcu_watching_snap_save : rcu_watching_snap_recheck);
	// The scan has served the request, so the flag is dropped, under the root lock because the
	// setters hold it too. Left set, it would make rcu_gp_fqs_loop scan again without waiting.
	if (READ_ONCE(rcu_state.gp_flags) & GPF_FQS) {
		raw_spin_lock_irq(&rnp->lock);
		WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags & ~GPF_FQS));
		raw_spin_unlock_irq(&rnp->lock);
	}
}

// The forcing loop while a grace period runs.
void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	short gf = READ_ONCE(rcu_state.overloaded) ? GPF_OVLD : 0;
	int ret = 0;
	struct rcu_node *rnp = rcu_get_root();
	unsigned long j = READ_ONCE(jiffies_till_first_fqs);
	for (;;) {
		if (READ_ONCE(rcu_state.overloaded)) {
			// Overload cuts the wait to a third, rounded up: 10 jiffies become 4, and 3 become 1.
			j = (j + 2) / 3;
			if (j < 1)
				j = 1;
		}
		// A new deadline is set after a scan. After an early wake-up the old one stands, unless
		// the new wait would end sooner, so stray wake-ups cannot keep pushing the scan back.
		if (!ret || ulong_cmp_lt(jiffies + j, rcu_state.fqs_due)) {
			WRITE_ONCE(rcu_state.fqs_due, jiffies + j);
			smp_wmb();
			WRITE_ONCE(rcu_state.kick_due, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		(void)swait_event_idle_timeout_exclusive(
			rcu_state.gp_wq,
			(gf & GPF_OVLD) || ((gf = READ_ONCE(rcu_state.gp_flags)) & GPF_FQS) || !READ_ONCE(rnp->qsmask),
			(long)j);
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
		// An empty root mask means that each CPU of this period has reported, and is the sole way
		// out of the loop.
		if (!READ_ONCE(rnp->qsmask))
			break;
		if (!ulong_cmp_lt(jiffies, READ_ONCE(rcu_state.fqs_due)) || (gf & (GPF_FQS | GPF_OVLD))) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			if (first_gp_fqs) {
				first_gp_fqs = false;
				// On overload this makes the next wait's condition true at once, so the second
				// scan, the first that can compare snapshots, follows without a sleep. Later scans
				// leave gf at zero and wait normally.
				gf = READ_ONCE(rcu_state.overloaded) ? GPF_OVLD : 0;
			}
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			ret = 0;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(get_current()));
			// Woken too early: wait out the rest of the interval. With the deadline at 105 and
			// jiffies at 103, j becomes 2; a deadline just reached still gives 1.
			ret = 1;
			unsigned long due = READ_ONCE(rcu_state.fqs_due);
			j = ulong_cmp_lt(jiffies, due) ? due - jiffies : 1;
			gf = 0;
		}
	}
}

// Re-evaluates the overload bit of a CPU on its leaf.
void check_cb_ovld_locked(struct rcu_data *rdp, struct rcu_node *rnp)
{
	if (qovld_calc <= 0)
		return;
	if (rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_calc)
		WRITE_ONCE(rnp->overload_mask, rnp->overload_mask | rdp->leaf_bit);
	else
		WRITE_ONCE(rnp->overload_mask, rnp->overload_mask & ~rdp->leaf_bit);
}

// Grace-period end.
void rcu_gp_cleanup(void)
{
	bool needgp = false;
	struct rcu_node *rnp = rcu_get_root();
	struct rcu_data *rdp;
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	raw_spin_lock_irq(&rnp->lock);
	rcu_state.gp_end = jiffies;
	unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	// Ends the polled period only if it is still the one noted at the start. If something else has
	// moved the sequence since, it is left alone.
	if (rcu_state.polled_snap && rcu_state.polled_snap == rcu_state.gp_seq_polled) {
		seq_end(&rcu_state.gp_seq_polled);
		rcu_state.polled_exp_snap = 0;
	}
	rcu_state.polled_snap = 0;
	raw_spin_unlock_irq(&rnp->lock);

	WARN_ON_ONCE(!rcu_gp_in_progress());
	// The nodes get the new value first and rcu_state.gp_seq is ended after the walk. Until then
	// the period still counts as running, so no new one can be requested at the root while some
	// nodes lag behind.
	unsigned long new_gp_seq = seq_endval(rcu_state.gp_seq);
	for (rnp = rcu_state.node; rnp < rcu_state.node + rcu_num_nodes; rnp++) {
		raw_spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb();
		rdp = this_rdp();
		// The kthread cannot usefully wake itself, so a request that comes from its own CPU's
		// callbacks is gathered in needgp instead.
		if (rnp == rdp->leaf)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		// A need beyond the period just ended was recorded while it ran, and this is where it is
		// picked up. Otherwise the field is brought level so that it does not fall behind the
		// sequence.
		if (ulong_cmp_lt(rnp->gp_seq, rnp->gp_seq_needed))
			needgp = true;
		else
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf_node(rnp)) {
			// Looks again only at CPUs already marked, to clear stale overload bits; a CPU sets
			// its own bit in check_cb_ovld.
			unsigned long m = rnp->overload_mask;
			for (int cpu = rnp->cpu_lo; m && cpu <= rnp->cpu_hi; cpu++)
				if (m & (1ul << (cpu - rnp->cpu_lo)))
					check_cb_ovld_locked(rcu_rdp(cpu), rnp);
		}
		raw_spin_unlock_irq(&rnp->lock);
		cond_resched_tasks_rcu_qs();
		WRITE_ONCE(rcu_state.gp_activity, jiffies);
		rcu_gp_slow(gp_cleanup_delay);
	}

	rnp = rcu_get_root();
	raw_spin_lock_irq(&rnp->lock);
	seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	// Catches a request that reached the root after the walk had passed it.
	if (!needgp && ulong_cmp_lt(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_rdp();
	// Since the period has just been ended, this can set GPF_INIT through rcu_start_this_gp. True
	// means that it did, and the else branch below keeps the flag.
	bool offloaded_req = rcu_accelerate_cbs(rnp, rdp);
	if (!offloaded_req && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, GPF_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		// Keeps a GPF_INIT that is already there and drops a leftover GPF_FQS, which belonged to
		// the period that is over.
		WRITE_ONCE(rcu_state.gp_flags, (short)(rcu_state.gp_flags & GPF_INIT));
	}
	raw_spin_unlock_irq(&rnp->lock);
}

} // namespace

// Each turn of the outer loop carries one grace period from request to end. If rcu_gp_cleanup left
// GPF_INIT set, the next wait ends at once with no wake-up needed.
int rcu_gp_kthread(void *unused)
{
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			(void)swait_event_idle_exclusive(rcu_state.gp_wq, READ_ONCE(rcu_state.gp_flags) & GPF_INIT);
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched_tasks_rcu_qs();
			WRITE_ONCE(rcu_state.gp_activity, jiffies);
			WARN_ON(signal_pending(get_current()));
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
	}
	return 0;
}

// Visits the leaves and asks f about each CPU still owed. A positive answer means quiescent and is
// reported for the CPU, zero means keep waiting, and a negative one asks for a reschedule.
void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	// Overload seen in one scan takes effect at the next: the marks found below are gathered in
	// overloaded_next and moved across here.
	rcu_state.overloaded = rcu_state.overloaded_next;
	rcu_state.overloaded_next = false;
	for (struct rcu_node *rnp = rcu_state.level[rcu_num_lvls - 1]; rnp < rcu_state.node + rcu_num_nodes; rnp++) {
		unsigned long mask = 0, rsmask = 0;
		cond_resched_tasks_rcu_qs();
		unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
		if (rnp->overload_mask)
			rcu_state.overloaded_next = true;
		if (!rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		for (int cpu = rnp->cpu_lo; cpu <= rnp->cpu_hi; cpu++) {
			unsigned long bit = 1ul << (cpu - rnp->cpu_lo);
			if (!(rnp->qsmask & bit))
				continue;
			struct rcu_data *rdp = rcu_rdp(cpu);
			int ret = f(rdp);
			if (ret > 0) {
				mask |= rdp->leaf_bit;
				// The CPU has been dealt with, so pending demands on it are withdrawn and it is
				// spared a needless heavy quiescent state.
				WRITE_ONCE(rdp->heavy_qs_wanted, false);
				WRITE_ONCE(rdp->urgent_qs_wanted, false);
			} else if (ret < 0) {
				rsmask |= rdp->leaf_bit;
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
		// Done after the leaf lock is released; rsmask holds the CPUs picked while it was held.
		for (int cpu = rnp->cpu_lo; rsmask && cpu <= rnp->cpu_hi; cpu++)
			if (rsmask & (1ul << (cpu - rnp->cpu_lo)))
				resched_cpu(cpu);
	}
}

void rcu_spawn_gp_kthread(void)
{
	// From here on rcu_core may invoke callbacks; those queued earlier have been held back by this
	// flag.
	rcu_scheduler_fully_active = 1;
	struct task_struct *t = kthread_create_on_node(rcu_gp_kthread, nullptr, -1, "%s", rcu_state.name);
	if (WARN_ONCE(IS_ERR_OR_NULL(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
		      "rcu_spawn_gp_kthread"))
		return;
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	// Published under the root lock, which rcu_start_this_gp holds at the root when it tests the
	// pointer. A request made before this point has left GPF_INIT set, and the new thread finds it
	// at its first wait. If creation failed, the pointer stays null and no grace period runs.
	smp_store_release(&rcu_state.gp_thread, t);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	wake_up_process(t);
	WARN_ON(num_online_cpus() > 1);
	// Real-time priority, the expedited workers and the "rcuc" threads come
	// with the classes and services they need.
}

// --- quiescent states ----------------------------------------------------------

namespace {

// Reports this CPU's expedited quiescent state up the tree.
void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->leaf;
	unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
	// The bit is already clear, so this CPU owes the expedited period nothing.
	if (!(rnp->exp_mask & rdp->leaf_bit)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rnp->exp_mask, rnp->exp_mask & ~rdp->leaf_bit);
	for (;;) {
		// Other CPUs or child nodes are still owed; whoever clears the last bit goes on upwards.
		if (rnp->exp_mask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		if (!rnp->parent) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			smp_mb();
			swake_up_one(&rcu_state.expedited_wq);
			return;
		}
		unsigned long mask = rnp->parent_bit;
		// Plain unlock: interrupts stay off during the climb and are restored from flags at
		// whichever exit is taken.
		raw_spin_unlock(&rnp->lock);
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		WARN_ON_ONCE(!(rnp->exp_mask & mask));
		WRITE_ONCE(rnp->exp_mask, rnp->exp_mask & ~mask);
	}
}

void rcu_report_exp_pending(struct rcu_data *rdp)
{
	if (READ_ONCE(rdp->need_exp_qs)) {
		// Cleared before reporting, so that a new request arriving afterwards is not wiped out.
		WRITE_ONCE(rdp->need_exp_qs, false);
		rcu_report_exp_rdp(rdp);
	}
}

} // namespace

void rcu_qs(void)
{
	struct rcu_data *rdp = this_rdp();
	if (!READ_ONCE(rdp->need_any_qs))
		return;
	// This only notes the quiescent state on the CPU itself. rcu_check_quiescent_state carries it
	// to the leaf later, in the softirq, so the path stays short and takes no lock for the normal
	// flavour.
	WRITE_ONCE(rdp->need_qs, false);
	rcu_report_exp_pending(rdp);
}

void rcu_momentary_eqs(void)
{
	struct rcu_data *rdp = this_rdp();
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	// Adding the unit twice leaves the watching bit as it was but changes the counter. A remote
	// rcu_watching_snap_recheck sees a different value and counts a quiescent state, although the
	// CPU never stopped being watched.
	int seq = ct_state_inc(2 * CT_RCU_WATCHING);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	rcu_report_exp_pending(rdp);
}

void rcu_note_context_switch(bool preempt)
{
	rcu_qs();
	struct rcu_data *rdp = this_rdp();
	// The acquire pairs with the release in rcu_watching_snap_recheck, which sets heavy_qs_wanted
	// first: seeing the urgent flag guarantees seeing the heavy one.
	if (!smp_load_acquire(&rdp->urgent_qs_wanted))
		goto out;
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	if (READ_ONCE(rdp->heavy_qs_wanted))
		rcu_momentary_eqs();
out:
	rcu_tasks_trace_qs();
}

void rcu_all_qs(void)
{
	struct rcu_data *rdp = this_rdp();
	// A plain read keeps the common case cheap; the ordered read follows only when there is
	// something to do.
	if (!READ_ONCE(rdp->urgent_qs_wanted))
		return;
	if (!smp_load_acquire(&rdp->urgent_qs_wanted))
		return;
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	if (READ_ONCE(rdp->heavy_qs_wanted)) {
		// The momentary state must be recorded on one CPU without an interrupt in between.
		irq_guard g;
		rcu_momentary_eqs();
	}
	rcu_qs();
}

void rcu_softirq_qs(void)
{
	rcu_qs();
	rcu_report_exp_pending(this_rdp());
	rcu_tasks_trace_qs();
}

bool rcu_is_cpu_rrupt_from_idle(void)
{
	// A depth above 1 means that this interrupt hit another interrupt, whose handler could be in a
	// reader, so the CPU cannot be called idle.
	long n = ct_interrupt_nesting();
	if (n > 1)
		return false;
	if (!n)
		WARN_ON_ONCE(!is_idle_task(get_current()));
	return ct_process_nesting() == 0;
}

void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu = (int)task_cpu(t);
	if (!task_curr(t))
		return;
	smp_store_release(&rcu_rdp(cpu)->urgent_qs_wanted, true);
}

bool rcu_needs_cpu(void) { return !rcu_segcblist_empty(&this_rdp()->callbacks); }

void rcu_read_unlock_strict(void)
{
	// With interrupts or preemption off, an outer reader may still be running, so leaving the
	// inner one proves nothing. Before the kthread exists there is no period to report to.
	if (irqs_disabled() || preempt_count() || !READ_ONCE(rcu_state.gp_thread))
		return;
	struct rcu_data *rdp = this_rdp();
	// Reports directly instead of leaving it to the softirq. If the CPU has not yet noticed the
	// current period, rcu_report_qs_rdp sets need_qs again.
	WRITE_ONCE(rdp->need_qs, false);
	rcu_report_qs_rdp(rdp);
}

void rcu_preempt_deferred_qs(struct task_struct *t) { rcu_report_exp_pending(this_rdp()); }

void exit_rcu(void) {}

void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_rdp();
	// A CPU whose start RCU has not seen has nothing to report (its records
	// are not set up).
	if (unlikely(!READ_ONCE(rdp->watch_started)))
		return;
	rdp->gp_ticks++;
	bool from_idle = rcu_is_cpu_rrupt_from_idle();
	if (smp_load_acquire(&rdp->urgent_qs_wanted)) {
		// The tick hit kernel code, which may be inside a reader. The reschedule leads to a
		// context switch, and that provides the quiescent state.
		if (!from_idle && !user)
			set_tsk_need_resched(get_current());
		WRITE_ONCE(rdp->urgent_qs_wanted, false);
	}
	// User code and idle hold no readers of this kind, so the tick itself proves a quiescent
	// state.
	if (user || from_idle)
		rcu_qs();
	struct rcu_segcblist *l = &rdp->callbacks;
	bool gp_running = rcu_gp_in_progress();
	// Raises the softirq if a passed quiescent state is waiting to be reported, callbacks are
	// ready, callbacks wait with no period running, or the leaf has moved to a sequence this CPU
	// has not noticed.
	if ((rdp->core_waits_qs && !rdp->need_qs && gp_running) || rcu_segcblist_ready_cbs(l) ||
	    (!gp_running && rcu_segcblist_is_enabled(l) && !rcu_segcblist_restempty(l, SEG_NEXT_READY)) ||
	    seq_current(&rdp->leaf->gp_seq) != rdp->gp_seq || READ_ONCE(rdp->seq_wrapped))
		invoke_rcu_core();
	if (user || from_idle)
		rcu_tasks_trace_qs();
}

int rcu_watching_snap_save(struct rcu_data *rdp)
{
	rdp->watch_snap = ct_rcu_watching_cpu_acquire(rdp->cpu) & ~3;
	// A CPU that is not watched is quiescent already and need not be sampled again.
	if (!(rdp->watch_snap & CT_RCU_WATCHING)) {
		rcu_gpnum_ovf(rdp->leaf, rdp);
		return 1;
	}
	return 0;
}

int rcu_watching_snap_recheck(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->leaf;
	if (rcu_watching_snap_stopped_since(rdp, rdp->watch_snap)) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}
	// An offline CPU should not hold a bit in this period. The state is printed for diagnosis and
	// the CPU is counted as quiescent so that the period can end.
	if (WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp))) {
		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", "rcu_watching_snap_recheck",
			rnp->cpu_lo, rnp->cpu_hi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (struct rcu_node *r = rnp; r; r = r->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				"rcu_watching_snap_recheck", r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit,
				r->qsmaskinitnext, r->rcu_gp_init_mask);
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", "rcu_watching_snap_recheck", rdp->cpu,
			cpu_is_online(rdp->cpu) ? 'o' : '.', (long)rdp->online_gp_seq, rdp->online_gp_state,
			(long)rdp->offline_gp_seq, rdp->offline_gp_state);
		return 1;
	}
	unsigned long jt = READ_ONCE(jiffies_to_sched_qs);
	unsigned long now = jiffies;
	// Pressure grows with time. With a delay of 10 and a start at jiffy 1000, the urgent flag
	// comes from 1011 and the heavy one from 1021. Overload, or passing resched_due, brings the
	// heavy one at once.
	if (!READ_ONCE(rdp->heavy_qs_wanted) &&
	    (ulong_cmp_lt(rcu_state.gp_start + 2 * jt, now) || ulong_cmp_lt(rcu_state.resched_due, now) ||
	     rcu_state.overloaded)) {
		// Must be stored before the release below, or the CPU could act on the urgent flag without
		// seeing that a heavy quiescent state is wanted.
		WRITE_ONCE(rdp->heavy_qs_wanted, true);
		smp_store_release(&rdp->urgent_qs_wanted, true);
	} else if (ulong_cmp_lt(rcu_state.gp_start + jt, now)) {
		WRITE_ONCE(rdp->urgent_qs_wanted, true);
	}
	int ret = 0;
	if (ulong_cmp_lt(READ_ONCE(rcu_state.resched_due), now)) {
		// At most one reschedule request per delay interval for each CPU; the answer of -1 makes
		// force_qs_rnp send it after unlocking.
		if (ulong_cmp_lt(READ_ONCE(rdp->last_resched_kick) + jt, now)) {
			WRITE_ONCE(rdp->last_resched_kick, now);
			ret = -1;
		}
		// The stall probe and the CPU-time sample come with stall
		// warnings.
	}
	return ret;
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	for (;;) {
		// Either someone else has reported these bits, or the node has gone on to another period
		// and the report is stale. An empty mask is let through for rcu_gp_init.
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		// With qsmask 0b0101, reporting 0b0001 leaves 0b0100 and stops here; reporting 0b0100
		// later empties the node and goes on to the parent.
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->parent_bit;
		if (!rnp->parent)
			break;
		// The child is released before the parent is taken. Interrupts stay off, and the checks at
		// the top of the loop run again on the parent.
		raw_spin_unlock(&rnp->lock);
		struct rcu_node *child = rnp;
		rnp = rnp->parent;
		raw_spin_lock(&rnp->lock);
		oldmask = READ_ONCE(child->qsmask);
	}
	// The last report of the grace period.
	WARN_ON_ONCE(!rcu_gp_in_progress());
	// The flag is needed for the wake-up itself, since rcu_gp_kthread_wake does nothing while
	// gp_flags is zero. The loop then finds the root mask empty and leaves.
	WRITE_ONCE(rcu_state.gp_flags, (short)(READ_ONCE(rcu_state.gp_flags) | GPF_FQS));
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	WARN_ON_ONCE(rdp->cpu != (int)smp_processor_id());
	struct rcu_node *rnp = rdp->leaf;
	unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
	if (rdp->need_qs || rdp->gp_seq != rnp->gp_seq || rdp->seq_wrapped) {
		// The noted state belongs to an older grace period.
		rdp->need_qs = true;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rdp->core_waits_qs = false;
	unsigned long mask = rdp->leaf_bit;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	// The leaf shows a running period, so a new need is only recorded there and no wake-up can be
	// due, which the warning checks.
	bool needacc = rcu_accelerate_cbs(rnp, rdp);
	WARN_ON_ONCE(needacc);
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	rcu_report_qs_rnp(mask, rnp, rdp->gp_seq, flags);
}

// --- callbacks ---------------------------------------------------------------

bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
		return false;
	// The sequence value at which a full grace period will have passed from now; callbacks without
	// an earlier stamp are assigned to it.
	unsigned long s = seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->callbacks, s))
		return rcu_start_this_gp(rnp, rdp, s);
	return false;
}

void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c = seq_snap(&rcu_state.gp_seq);
	// If a need at least this late is already recorded, stamping the list is enough and the leaf
	// lock is avoided. Interrupts must be off here, as both callers ensure.
	if (!READ_ONCE(rdp->seq_wrapped) && ulong_cmp_ge(READ_ONCE(rdp->gp_seq_needed), c)) {
		(void)rcu_segcblist_accelerate(&rdp->callbacks, c);
		return;
	}
	raw_spin_lock(&rnp->lock);
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

namespace {

bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp) __must_hold(&rnp->lock)
{
	if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
		return false;
	// Advance first: callbacks whose period has ended move to the ready part, and those remaining
	// can then be assigned to the earliest period that will do.
	rcu_segcblist_advance(&rdp->callbacks, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

} // namespace

bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	// The period this CPU knew has ended, so its quiescent state is no longer wanted. A wrapped
	// record is treated the same way because its sequence tells nothing.
	if (seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->seq_wrapped))) {
		ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_waits_qs = false;
	} else {
		ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_waits_qs)
			rdp->core_waits_qs = !!(rnp->qsmask & rdp->leaf_bit);
	}
	if (seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->seq_wrapped))) {
		// A CPU without a bit in qsmask is not waited for in this period, so nothing is asked of
		// it.
		bool need_qs = !!(rnp->qsmask & rdp->leaf_bit);
		rdp->need_qs = need_qs;
		rdp->core_waits_qs = need_qs;
		rdp->gp_ticks = 0;
		rdp->last_resched_kick = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (ulong_cmp_lt(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->seq_wrapped)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	// Cleared only after the tests above have used it.
	WRITE_ONCE(rdp->seq_wrapped, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

void note_gp_changes(struct rcu_data *rdp)
{
	irq_guard g;
	struct rcu_node *rnp = rdp->leaf;
	// Taking the lock is optional: if it is busy, the sequences still differ, so a later tick
	// raises the softirq and tries again.
	if ((rdp->gp_seq == seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->seq_wrapped))) ||
	    !raw_spin_trylock(&rnp->lock))
		return;
	bool needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

void invoke_rcu_core(void)
{
	if (!cpu_is_online((int)smp_processor_id()))
		return;
	raise_softirq(RCU_SOFTIRQ);
}

// Try-locks funnel from the leaf to the root, one level held at a time.
void rcu_force_quiescent_state(void) __no_thread_safety_analysis
{
	if (!rcu_gp_in_progress())
		return;
	struct rcu_node *rnp_old = nullptr;
	struct rcu_node *rnp = this_rdp()->leaf;
	for (; rnp; rnp = rnp->parent) {
		// Gives up if a scan is already requested or another CPU is climbing through this node.
		// Many CPUs flooding at once thus reach the root lock as a trickle.
		bool ret = READ_ONCE(rcu_state.gp_flags) & GPF_FQS || !raw_spin_trylock(&rnp->fqs_lock);
		if (rnp_old)
			raw_spin_unlock(&rnp_old->fqs_lock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	// rnp_old is the root, its fqs_lock held.
	unsigned long flags = _raw_spin_lock_irqsave(&rnp_old->lock);
	// Released only after the root's main lock is held, and the flag is then tested again, as
	// another path may have set it.
	raw_spin_unlock(&rnp_old->fqs_lock);
	if (READ_ONCE(rcu_state.gp_flags) & GPF_FQS) {
		raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, (short)(READ_ONCE(rcu_state.gp_flags) | GPF_FQS));
	raw_spin_unlock_irqrestore(&rnp_old->lock, flags);
	rcu_gp_kthread_wake();
}

namespace {

// The overload bit of this CPU against its callback count.
void check_cb_ovld(struct rcu_data *rdp)
{
	struct rcu_node *const rnp = rdp->leaf;
	// The leaf lock is taken only when the bit disagrees with the count. With a limit of 20000, a
	// count of 19999 and a clear bit agree, so nothing is done.
	if (qovld_calc <= 0 ||
	    ((rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_calc) == !!(READ_ONCE(rnp->overload_mask) & rdp->leaf_bit)))
		return;
	raw_spin_lock(&rnp->lock);
	check_cb_ovld_locked(rdp, rnp);
	raw_spin_unlock(&rnp->lock);
}

// A flood of callbacks: notice the state, and hurry the grace period along.
void __call_rcu_core(struct rcu_data *rdp, struct callback_head *head, unsigned long flags)
{
	if (irqs_disabled_flags(flags) || !rcu_rdp_cpu_online(rdp))
		return;
	// From a recorded count of 0 and the default mark, this first holds at 10001 callbacks.
	if (unlikely(rcu_segcblist_n_cbs(&rdp->callbacks) > rdp->count_at_last_fqs + qhimark)) {
		note_gp_changes(rdp);
		if (!rcu_gp_in_progress()) {
			rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
		} else {
			rdp->batch_limit = MAX_BATCH_LIMIT;
			// Forces a scan only if none has run since the last look, and not if the new callback
			// is the first one still pending, since the period then has no older work of this CPU
			// to hurry.
			if (READ_ONCE(rcu_state.fqs_count) == rdp->fqs_count_snap &&
			    rcu_segcblist_first_pend_cb(&rdp->callbacks) != head)
				rcu_force_quiescent_state();
			rdp->fqs_count_snap = READ_ONCE(rcu_state.fqs_count);
			rdp->count_at_last_fqs = rcu_segcblist_n_cbs(&rdp->callbacks);
		}
	}
}

void __call_rcu_common(struct callback_head *head, rcu_callback_t func)
{
	WARN_ON_ONCE((unsigned long)head & (sizeof(void *) - 1));
	if (!func) {
		// Nothing could be called at invocation: refuse it here.
		WARN_ONCE(1, "call_rcu(): NULL callback function for %p\n", head);
		// The callback is not queued, so the caller's memory is not released by RCU.
		return;
	}
	head->next = nullptr;
	head->func = func;
	unsigned long flags;
	// Keeps the caller on this CPU and keeps the softirq and interrupts away from the list while
	// it changes.
	local_irq_save(flags);
	struct rcu_data *rdp = this_rdp();
	if (unlikely(!rcu_segcblist_is_enabled(&rdp->callbacks))) {
		// Very early boot, before start-up prepared the list.
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		WARN_ON_ONCE(!rcu_is_watching());
		if (rcu_segcblist_empty(&rdp->callbacks))
			rcu_segcblist_init(&rdp->callbacks);
	}
	if (unlikely(!rdp->leaf)) {
		// Before start-up built the tree: the callback waits for it.
		rcu_segcblist_enqueue(&rdp->callbacks, head);
		local_irq_restore(flags);
		return;
	}
	check_cb_ovld(rdp);
	rcu_segcblist_enqueue(&rdp->callbacks, head);
	if (unlikely(!rcu_is_watching()))
		invoke_rcu_core();
	__call_rcu_core(rdp, head, flags);
	local_irq_restore(flags);
}

} // namespace

void call_rcu(struct callback_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }
// Takes the same path as call_rcu, so there is no difference in speed between them here.
void call_rcu_hurry(struct callback_head *head, rcu_callback_t func) { __call_rcu_common(head, func); }

namespace {

// Invokes one batch of ready callbacks.
void rcu_do_batch(struct rcu_data *rdp)
{
	WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp));
	unsigned long flags;
	local_irq_save(flags);
	long pending = rcu_segcblist_get_seglen(&rdp->callbacks, SEG_DONE);
	int div = READ_ONCE(rcu_divisor);
	// Negative values fall back to 7, and with a 64-bit long anything above 62 becomes 62, keeping
	// the shift in range.
	div = div < 0 ? 7 : div > (int)sizeof(long) * 8 - 2 ? (int)sizeof(long) * 8 - 2 : div;
	long bl = READ_ONCE(rdp->batch_limit);
	// With a divisor of 7 and 12800 ready callbacks, the limit rises from 10 to 100.
	if (bl < (pending >> div))
		bl = pending >> div;
	bool has_tlimit = false;
	u64 tlimit = 0;
	// Only batches above 100 get a time limit; smaller ones are bounded by their count, and the
	// clock need not be read.
	if (in_serving_softirq() && bl > 100) {
		long rrn = READ_ONCE(rcu_resched_ns);
		rrn = rrn < RCU_RESCHED_NS_MIN ? RCU_RESCHED_NS_MIN : rrn > RCU_RESCHED_NS_MAX ? RCU_RESCHED_NS_MAX : rrn;
		tlimit = sched_clock() + (u64)rrn;
		has_tlimit = true;
	}
	struct rcu_cblist rcl;
	rcu_cblist_init(&rcl);
	// The ready callbacks move to a private list, so they can run with interrupts on and may
	// themselves call call_rcu without disturbing the walk.
	rcu_segcblist_extract_done_cbs(&rdp->callbacks, &rcl);
	local_irq_restore(flags);

	long count = 0;
	for (struct callback_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
		// Counts damaged callbacks too, because they have left the list and the length must be
		// reduced for them.
		count++;
		// The function is saved before it is cleared.
		rcu_callback_t f = rhp->func;
		if (unlikely(!f)) {
			// Refused at queueing: this one was damaged afterwards.
			if (service_linked(kmem_dump_obj))
				kmem_dump_obj(rhp);
			WARN_ONCE(1, "rcu: callback %p with no function, not invoked\n", rhp);
			continue;
		}
		// Done before the call, because the callback may free the memory that holds rhp; it is not
		// touched afterwards.
		WRITE_ONCE(rhp->func, (rcu_callback_t) nullptr);
		f(rhp);
		// The limit ends the batch unless the idle task is running and nothing else wants the CPU,
		// in which case it goes on.
		if (count >= bl && (need_resched() || !is_idle_task(get_current())))
			break;
		// Reads the clock once in 32 callbacks to keep its cost down, so the limit can be overrun
		// by up to that many.
		if (has_tlimit && !(count & 31) && sched_clock() >= tlimit)
			break;
	}

	local_irq_save(flags);
	rdp->invoked_total += (unsigned long)count;
	// What was not invoked goes back to the ready part, and rcu_core raises the softirq again for
	// it.
	rcu_segcblist_insert_done_cbs(&rdp->callbacks, &rcl);
	// The extraction left the total length alone, so just the callbacks taken off the private list
	// are subtracted.
	rcu_segcblist_add_len(&rdp->callbacks, -count);
	long n = rcu_segcblist_n_cbs(&rdp->callbacks);
	if (rdp->batch_limit >= MAX_BATCH_LIMIT && n <= qlowmark)
		rdp->batch_limit = blimit;
	if (n == 0 && rdp->count_at_last_fqs != 0) {
		rdp->count_at_last_fqs = 0;
		rdp->fqs_count_snap = READ_ONCE(rcu_state.fqs_count);
	} else if (n < rdp->count_at_last_fqs - qhimark) {
		// Follows the count down after a large drop, so that the flood test in __call_rcu_core
		// measures growth from the new level.
		rdp->count_at_last_fqs = n;
	}
	bool empty = rcu_segcblist_empty(&rdp->callbacks);
	WARN_ON_ONCE(n == 0 && !empty);
	WARN_ON_ONCE(!empty && n == 0);
	WARN_ON_ONCE(n != 0 && empty);
	WARN_ON_ONCE(n == 0 && rcu_segcblist_n_segment_cbs(&rdp->callbacks) != 0);
	WARN_ON_ONCE(!empty && rcu_segcblist_n_segment_cbs(&rdp->callbacks) == 0);
	local_irq_restore(flags);
}

// Has this CPU passed a quiescent state the core must report?
void rcu_check_quiescent_state(struct rcu_data *rdp)
{
	// Comes first because it may start a new period for this CPU and set need_qs again, which
	// voids a quiescent state noted for the old one.
	note_gp_changes(rdp);
	if (!rdp->core_waits_qs)
		return;
	if (rdp->need_qs)
		return;
	rcu_report_qs_rdp(rdp);
}

} // namespace

void rcu_core(void)
{
	struct rcu_data *rdp = this_rdp();
	if (!cpu_is_online((int)smp_processor_id()))
		return;
	WARN_ON_ONCE(!rdp->ever_online);
	rcu_check_quiescent_state(rdp);
	// No period is running, yet some callbacks wait for one: stamp them and request it, or they
	// could wait until something else started a period.
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->callbacks)) {
		irq_guard g;
		if (!rcu_segcblist_restempty(&rdp->callbacks, SEG_NEXT_READY))
			rcu_accelerate_cbs_unlocked(rdp->leaf, rdp);
	}
	if (rcu_segcblist_ready_cbs(&rdp->callbacks) && likely(READ_ONCE(rcu_scheduler_fully_active))) {
		rcu_do_batch(rdp);
		// The batch stopped at a limit, so the rest is left to another softirq.
		if (rcu_segcblist_ready_cbs(&rdp->callbacks))
			invoke_rcu_core();
	}
}

void rcu_core_si(void) { rcu_core(); }

// --- start-up ------------------------------------------------------------------

void rcu_init_geometry(void)
{
	static unsigned long old_nr_cpu_ids;
	static bool initialized;
	// Repeated calls only check that the CPU count has not changed since the geometry was set.
	if (initialized) {
		WARN_ON_ONCE(old_nr_cpu_ids != nr_cpu_ids);
		return;
	}
	old_nr_cpu_ids = nr_cpu_ids;
	initialized = true;
	unsigned long d = 1 + nr_cpu_ids / 256;
	if (jiffies_till_first_fqs == JIFFIES_UNSET)
		jiffies_till_first_fqs = d;
	if (jiffies_till_next_fqs == JIFFIES_UNSET)
		jiffies_till_next_fqs = d;
	// Runs after the defaults are filled in, since the sum uses both intervals; a value worked out
	// earlier by a parameter handler is replaced.
	adjust_jiffies_till_sched_qs();
	if (rcu_fanout_leaf == 16 && nr_cpu_ids == NR_CPUS)
		return;
	pr_info("rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
	// One node must cover the CPUs, and its masks are one unsigned long wide, so the fanout has to
	// lie between the CPU count and the number of bits. Anything else falls back to 16.
	if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > (int)sizeof(unsigned long) * 8 ||
	    rcu_fanout_leaf < (int)nr_cpu_ids) {
		rcu_fanout_leaf = 16;
		WARN_ON(1);
		return;
	}
	// Rounds up: 4 CPUs with a fanout of 8 give (4 + 7) / 8 = 1 node.
	num_rcu_lvl[0] = (int)((nr_cpu_ids + (unsigned)rcu_fanout_leaf - 1) / (unsigned)rcu_fanout_leaf);
	rcu_num_nodes = num_rcu_lvl[0];
}

namespace {

void rcu_init_one(void)
{
	if (rcu_num_lvls != 1)
		panic("rcu_init_one: rcu_num_lvls out of range");
	rcu_state.level[0] = &rcu_state.node[0];
	int nodes = num_rcu_lvl[0];
	// For 4 CPUs and one node the stride is 4, giving CPUs 0 to 3. The exact setting uses the
	// fanout, say 16, and the upper end of 15 is then cut back to 3.
	int cpustride = rcu_fanout_exact ? rcu_fanout_leaf : (int)((nr_cpu_ids + (unsigned)nodes - 1) / (unsigned)nodes);
	for (int j = 0; j < nodes; j++) {
		struct rcu_node *rnp = &rcu_state.node[j];
		raw_spin_lock_init(&rnp->lock);
		raw_spin_lock_init(&rnp->fqs_lock);
		raw_spin_lock_init(&rnp->exp_poll_lock);
		spin_lock_init(&rnp->exp_lock);
		mutex_init(&rnp->kthread_mutex);
		rnp->gp_seq = rcu_state.gp_seq;
		rnp->gp_seq_needed = rcu_state.gp_seq;
		rnp->completedqs = rcu_state.gp_seq;
		rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
		rnp->exp_mask = rnp->exp_mask_init = rnp->exp_mask_online = 0;
		rnp->cpu_lo = j * cpustride;
		rnp->cpu_hi = (j + 1) * cpustride - 1;
		if (rnp->cpu_hi >= (int)nr_cpu_ids)
			rnp->cpu_hi = (int)nr_cpu_ids - 1;
		rnp->parent_index = 0;
		rnp->parent_bit = 0;
		rnp->parent = nullptr;
		rnp->level = 0;
		INIT_LIST_HEAD(&rnp->blocked_list);
		for (auto &q : rnp->exp_wq)
			init_swait_queue_head(&q);
		rnp->exp_seq_requested = rcu_state.exp_seq;
		rnp->exp_poll_seq = GP_COOKIE_DONE;
	}
	init_swait_queue_head(&rcu_state.gp_wq);
	init_swait_queue_head(&rcu_state.expedited_wq);
	struct rcu_node *rnp = rcu_state.level[rcu_num_lvls - 1];
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		while ((int)cpu > rnp->cpu_hi)
			rnp++;
		struct rcu_data *rdp = rcu_rdp((int)cpu);
		rdp->leaf = rnp;
		// The bit counts from the leaf's first CPU: CPU 2 on a leaf covering 0 to 3 gets 0b0100.
		rdp->leaf_bit = 1ul << (cpu - (unsigned)rnp->cpu_lo);
		rdp->barrier_seq_seen = rcu_state.barrier_seq;
		rdp->offline_gp_seq = rdp->online_gp_seq = rcu_state.gp_seq;
		rdp->offline_gp_state = rdp->online_gp_state = RCU_GP_CLEANED;
		rdp->cpu = (int)cpu;
		rdp->barrier_cb.next = &rdp->barrier_cb;
	}
}

} // namespace

// Needs the leaf pointer from rcu_init_one, and comes before rcutree_report_cpu_starting makes the
// CPU visible to grace periods.
int rcutree_prepare_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = rcu_rdp((int)cpu);
	struct rcu_node *rnp = rcu_get_root();
	unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
	rdp->count_at_last_fqs = 0;
	rdp->fqs_count_snap = rcu_state.fqs_count;
	rdp->batch_limit = blimit;
	// Marks the CPU as being in a task. At zero, rcu_is_cpu_rrupt_from_idle would take ticks
	// during start-up for ticks from idle.
	WRITE_ONCE(context_tracking[cpu].process_nesting, 1l);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	// Callbacks queued before the tree was built have enabled the list already; preparing it again
	// would lose them.
	if (!rcu_segcblist_is_enabled(&rdp->callbacks))
		rcu_segcblist_init(&rdp->callbacks);
	rnp = rdp->leaf;
	flags = _raw_spin_lock_irqsave(&rnp->lock);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->stall_probe_gp_seq = rdp->gp_seq - 1;
	// The CPU joins at the leaf's current sequence and owes nothing to a period in progress;
	// need_qs asks for a fresh quiescent state in the next one.
	rdp->core_waits_qs = false;
	rdp->stall_probe_pending = false;
	rdp->need_qs = true;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	WRITE_ONCE(rcu_state.cpus_online, rcu_state.cpus_online + 1);
	return 0;
}

void rcutree_report_cpu_starting(unsigned int cpu)
{
	struct rcu_data *rdp = rcu_rdp((int)cpu);
	// Acts once per CPU; watch_started is also what lets rcu_sched_clock_irq begin its work.
	if (rdp->watch_started)
		return;
	rdp->watch_started = true;
	struct rcu_node *rnp = rdp->leaf;
	unsigned long mask = rdp->leaf_bit;
	unsigned long flags = arch_local_irq_save();
	arch_spin_lock(&rcu_state.online_lock);
	// The CPU must be watched before its bit appears in qsmaskinitnext, or a scan could take it
	// for quiescent while it runs readers.
	if (!(ct_rcu_watching_cpu_acquire((int)cpu) & CT_RCU_WATCHING))
		ct_state_inc(CT_RCU_WATCHING);
	raw_spin_lock(&rcu_state.barrier_spin);
	raw_spin_lock(&rnp->lock);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	raw_spin_unlock(&rcu_state.barrier_spin);
	bool newcpu = !(rnp->exp_mask_online & mask);
	rnp->exp_mask_online |= mask;
	if (newcpu)
		smp_store_release(&rcu_state.cpus_seen, rcu_state.cpus_seen + 1);
	rcu_gpnum_ovf(rnp, rdp);
	rdp->online_gp_seq = rcu_state.gp_seq;
	rdp->online_gp_state = rcu_state.gp_state;
	// A CPU just starting should not be waited for. If it is, its bit is reported at once so that
	// the period does not hang on it; that call also releases the leaf lock.
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		WRITE_ONCE(rdp->heavy_qs_wanted, false);
		WRITE_ONCE(rdp->urgent_qs_wanted, false);
		// Released with interrupts still off.
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, arch_local_save_flags());
	} else {
		raw_spin_unlock(&rnp->lock);
	}
	arch_spin_unlock(&rcu_state.online_lock);
	arch_local_irq_restore(flags);
	smp_mb();
	WRITE_ONCE(rdp->ever_online, true);
	smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
	struct rcu_data *rdp = rcu_rdp((int)cpu);
	struct rcu_node *rnp = rdp->leaf;
	unsigned long flags = _raw_spin_lock_irqsave(&rnp->lock);
	rnp->full_func_mask |= rdp->leaf_bit;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	// The expedited hand-over and worker affinity come with expedited
	// grace periods.
	return 0;
}

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	unsigned long flags = arch_local_irq_save();
	// Brings each node level with the global sequence before tasks begin to run, which is possible
	// without further care as just one CPU is online.
	for (struct rcu_node *rnp = rcu_state.node; rnp < rcu_state.node + rcu_num_nodes; rnp++) {
		raw_spin_lock(&rnp->lock);
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
		raw_spin_unlock(&rnp->lock);
	}
	arch_local_irq_restore(flags);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	rcu_test_sync_prims();
}

void sanitize_kthread_prio(void)
{
	int kthread_prio_in = kthread_prio;
	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu: %s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio, kthread_prio_in);
}

void rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != 16)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", (int)NR_CPUS, nr_cpu_ids);
	if (blimit != DEFAULT_RCU_BLIMIT)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != DEFAULT_RCU_QHIMARK)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != DEFAULT_RCU_QLOMARK)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != DEFAULT_RCU_QOVLD)
		pr_info("rcu: \tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != JIFFIES_UNSET)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != JIFFIES_UNSET)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != JIFFIES_UNSET)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("rcu: \tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	// Besides logging, this clamps the setting to between 0 and 5000 milliseconds.
	if (nohz_full_patience_delay < 0) {
		pr_info("rcu: \tRCU NOCB CPU patience negative (%d), resetting to zero.\n", nohz_full_patience_delay);
		nohz_full_patience_delay = 0;
	} else if (nohz_full_patience_delay > 5000) {
		pr_info("rcu: \tRCU NOCB CPU patience too large (%d), resetting to %ld.\n", nohz_full_patience_delay,
			5000l);
		nohz_full_patience_delay = 5000;
	} else if (nohz_full_patience_delay) {
		pr_info("rcu: \tRCU NOCB CPU patience set to %d milliseconds.\n", nohz_full_patience_delay);
	}
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	rcupdate_announce_bootup_oddness();
}

namespace {

void rcu_dump_rcu_node_tree(void)
{
	int level = 0;
	pr_info("rcu: rcu_node tree layout dump\n");
	pr_info("rcu:  ");
	for (struct rcu_node *rnp = rcu_state.node; rnp < rcu_state.node + rcu_num_nodes; rnp++) {
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info("rcu:  ");
			level = rnp->level;
		}
		pr_cont("%d:%d ^%d  ", rnp->cpu_lo, rnp->cpu_hi, rnp->parent_index);
	}
	pr_cont("\n");
}

} // namespace

void rcu_init(void)
{
	// Keeps a repeated call from initialising locks that may already be in use.
	static bool locks_ready;
	if (!locks_ready) {
		locks_ready = true;
		raw_spin_lock_init(&rcu_state.barrier_spin);
		mutex_init(&rcu_state.barrier_serial);
		mutex_init(&rcu_state.exp_serial);
		mutex_init(&rcu_state.exp_wake_serial);
		init_completion(&rcu_state.barrier_done);
	}
	pr_info("rcu: Hierarchical RCU implementation.\n");
	// Must precede rcu_init_geometry, which fills in the unset intervals; afterwards the defaults
	// would be announced as boot-time adjustments.
	rcu_bootup_announce_oddness();
	sanitize_kthread_prio();
	rcu_init_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);
	WARN_ON(num_online_cpus() > 1);
	// The boot CPU goes through the same three steps as any other, in this order: its record, its
	// place in the masks, then full service.
	unsigned int cpu = smp_processor_id();
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
	rcutree_online_cpu(cpu);
	// Turns overload tracking on. The default is 20000, a negative setting means twice qhimark,
	// and zero leaves it off.
	qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
	rcu_early_boot_tests();
}

KERNEL_END
