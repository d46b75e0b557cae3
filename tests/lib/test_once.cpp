// Run-once sites: the once-code runs once, the lock is held while it runs,
// and the site's static key is switched off later by a work item.
#include <gtest/gtest.h>
#include "support/workqueue_drive.h"
#include <vector>
#include "fakes/fakes.h"
#include "morva/once.h"
#include "morva/spinlock.h"

namespace k = kernel;

// Stand-ins for the static keys, module references and the workqueue.
namespace kernel {
struct static_key {
	int count;
	int disables;
};
// Laid out as the module fake's records (tests/fakes/module_fake.h), whose
// module_put drops the reference __module_get below takes.
struct module {
	int refs;
};
struct workqueue_struct {
	int unused;
};
struct work_struct;
} // namespace kernel

namespace {
// The work item as the workqueue sees it.
struct work_view {
	unsigned long data;
	void *next, *prev;
	void (*func)(k::work_struct *);
};
work_view *view(k::work_struct *w) { return reinterpret_cast<work_view *>(w); }
} // namespace

namespace kernel {
int static_key_count(static_key *key) { return key->count; }
void static_key_disable(static_key *key)
{
	key->disables++;
	key->count = 0;
}
void __module_get(module *m)
{
	if (m)
		m->refs++;
}
} // namespace kernel

namespace {

// The key's disabling runs from the system workqueue.
void run_queued() { EXPECT_EQ(morva_test::run_work(), 1); }

int site(bool *done, k::static_key *key, k::module *mod, int *runs)
{
	unsigned long flags;
	if (k::__do_once_start(done, &flags)) {
		(*runs)++;
		k::__do_once_done(done, key, &flags, mod);
	}
	return *runs;
}

TEST(Once, RunsOnceAndSwitchesTheKeyOffLater)
{
	bool done = false;
	k::static_key key = {1, 0};
	k::module mod = {1};
	int runs = 0;
	EXPECT_EQ(site(&done, &key, &mod, &runs), 1);
	EXPECT_TRUE(done);
	EXPECT_EQ(site(&done, &key, &mod, &runs), 1);
	// The key is disabled from the work item, which holds a module reference.
	ASSERT_EQ(morva_test::work_queued(), 1);
	EXPECT_EQ(key.disables, 0);
	EXPECT_EQ(mod.refs, 2);
	int live = fakes::live_allocations();
	run_queued();
	EXPECT_EQ(key.disables, 1);
	EXPECT_EQ(key.count, 0);
	EXPECT_EQ(mod.refs, 1);
	EXPECT_EQ(fakes::live_allocations(), live - 1); // the work item freed itself
}

TEST(Once, DoneSitesReleaseTheLock)
{
	bool done = false;
	unsigned long flags, f2;
	ASSERT_TRUE(k::__do_once_start(&done, &flags));
	k::static_key key = {1, 0};
	k::__do_once_done(&done, &key, &flags, nullptr);
	// A done site returns at once; if it kept the lock, the next start
	// would never get it.
	bool other_done = true;
	EXPECT_FALSE(k::__do_once_start(&other_done, &f2));
	EXPECT_FALSE(k::__do_once_start(&done, &f2));
	bool fresh = false;
	ASSERT_TRUE(k::__do_once_start(&fresh, &f2));
	k::__do_once_done(&fresh, nullptr, &f2, nullptr); // no key: nothing queued
	EXPECT_EQ(morva_test::work_queued(), 1);
	run_queued();
	EXPECT_EQ(key.disables, 1);
}

TEST(Once, WithoutMemoryTheDoneFlagStillHolds)
{
	bool done = false;
	k::static_key key = {1, 0};
	int runs = 0;
	fakes::fail_allocations_after(0);
	site(&done, &key, nullptr, &runs);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(morva_test::work_queued(), 0);
	EXPECT_EQ(site(&done, &key, nullptr, &runs), 1);
	EXPECT_EQ(key.count, 1); // stays enabled
}

TEST(Once, Sleepable)
{
	bool done = false;
	k::static_key key = {1, 0};
	int runs = 0;
	for (int i = 0; i < 3; i++)
		if (k::__do_once_sleepable_start(&done)) {
			runs++;
			k::__do_once_sleepable_done(&done, &key, nullptr);
		}
	EXPECT_EQ(runs, 1);
	run_queued();
	EXPECT_EQ(key.disables, 1);
}

} // namespace
