// Reference-counted lists: iteration over deletions, removal waiting for
// iterators, the put callback and misuse warnings.
#include <gtest/gtest.h>
#include <atomic>
#include <vector>
#include "board/board.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "fakes/fakes.h"
#include "morva/klist.h"
#include "morva/sched.h"

namespace k = kernel;

namespace {

// The node is embedded by value, so the callbacks and walks recover the item, and its id, from a
// bare klist_node with container_of.
struct item {
	int id;
	k::klist_node node;
};
// File-level state because the klist callbacks receive just a node; SetUp has to reset it, or
// results of an earlier test would leak in.
std::vector<int> puts_seen;
int gets_seen;
void get_cb(k::klist_node *) { gets_seen++; }
void put_cb(k::klist_node *n) { puts_seen.push_back(container_of(n, item, node)->id); }

struct KlistTest : ::testing::Test {
	void SetUp() override
	{
		puts_seen.clear();
		gets_seen = 0;
		fakes::reset_warnings();
		k::klist_init(&list, get_cb, put_cb);
		for (int i = 0; i < 5; i++) {
			items[i].id = i;
			k::klist_add_tail(&items[i].node, &list);
		}
	}
	// Uses an iterator of its own, so it can run while another iterator stands in the list. Nodes
	// already deleted but still linked are left out of the result.
	std::vector<int> walk()
	{
		std::vector<int> ids;
		k::klist_iter it;
		k::klist_iter_init(&list, &it);
		while (k::klist_node *n = k::klist_next(&it))
			ids.push_back(container_of(n, item, node)->id);
		k::klist_iter_exit(&it);
		return ids;
	}
	k::klist list;
	item items[5];
};

TEST_F(KlistTest, AddPositionsAndBothDirections)
{
	EXPECT_EQ(gets_seen, 5);
	item head{10, {}}, behind{11, {}}, before{12, {}};
	k::klist_add_head(&head.node, &list);
	k::klist_add_behind(&behind.node, &items[1].node);
	k::klist_add_before(&before.node, &items[4].node);
	EXPECT_EQ(walk(), (std::vector<int>{10, 0, 1, 11, 2, 3, 12, 4}));
	std::vector<int> back;
	k::klist_iter it;
	k::klist_iter_init(&list, &it);
	// A fresh iterator has no current node, so the first klist_prev starts at the tail.
	while (k::klist_node *n = k::klist_prev(&it))
		back.push_back(container_of(n, item, node)->id);
	k::klist_iter_exit(&it);
	EXPECT_EQ(back, (std::vector<int>{4, 12, 3, 2, 11, 1, 0, 10}));
	// Two full walks caused no put: the callback marks the release of a node, not an iterator
	// leaving it.
	EXPECT_TRUE(puts_seen.empty());

	k::klist empty;
	k::klist_init(&empty, nullptr, nullptr);
	k::klist_iter_init(&empty, &it);
	EXPECT_EQ(k::klist_next(&it), nullptr);
	k::klist_iter_exit(&it);
}

TEST_F(KlistTest, DeleteTheNodeAnIteratorStandsOn)
{
	k::klist_iter it;
	k::klist_iter_init(&list, &it);
	ASSERT_EQ(k::klist_next(&it), &items[0].node);
	ASSERT_EQ(k::klist_next(&it), &items[1].node);
	// This drops the list's own reference; the one held by the iterator keeps node 1 from being
	// released.
	k::klist_del(&items[1].node);
	// Dead but still linked while the iterator stands on it.
	EXPECT_EQ(k::klist_node_attached(&items[1].node), 1);
	EXPECT_TRUE(puts_seen.empty());
	EXPECT_EQ(walk(), (std::vector<int>{0, 2, 3, 4}));
	k::klist_del(&items[2].node); // no iterator: released at once
	EXPECT_EQ(puts_seen, std::vector<int>{2});
	EXPECT_EQ(k::klist_node_attached(&items[2].node), 0);

	// Moving on skips the dead successor and releases the node left.
	ASSERT_EQ(k::klist_next(&it), &items[3].node);
	EXPECT_EQ(puts_seen, (std::vector<int>{2, 1}));
	EXPECT_EQ(k::klist_node_attached(&items[1].node), 0);
	k::klist_iter_exit(&it);
	EXPECT_EQ(walk(), (std::vector<int>{0, 3, 4}));
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(KlistTest, SecondDeleteWarnsAndInitNodeOnDeadCount)
{
	k::klist_iter it;
	// Starting on node 3 means that the first klist_next gives its successor, node 4.
	k::klist_iter_init_node(&list, &it, &items[3].node);
	EXPECT_EQ(k::klist_next(&it), &items[4].node);
	k::klist_iter_exit(&it);

	// With the extra reference the count goes 2, 1, 0 over the two deletes, so the second one
	// still finds a linked node and can warn that it is already dead.
	k::kref_get(&items[0].node.n_ref); // someone else still holds it
	k::klist_del(&items[0].node);
	EXPECT_EQ(fakes::warn_count(), 0);
	k::klist_del(&items[0].node);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(k::klist_node_attached(&items[0].node), 0);

	// A node whose count is already 0 gives a start at the head.
	k::klist_iter_init_node(&list, &it, &items[0].node);
	EXPECT_EQ(it.i_cur, nullptr);
	// The second delete unlinked node 0, so the head is now node 1.
	EXPECT_EQ(k::klist_next(&it), &items[1].node);
	k::klist_iter_exit(&it);
}

TEST_F(KlistTest, RemoveSleepsUntilTheIteratorMovesOn)
{
	board::machine m;
	k::klist_iter it;
	k::klist_iter_init_node(&list, &it, &items[2].node);
	ASSERT_EQ(it.i_cur, &items[2].node);

	std::atomic<bool> returned{false};
	k::task_struct *remover = nullptr;
	board::task *t = board::task_start(1, [&] {
		remover = k::get_current();
		k::klist_remove(&items[2].node);
		returned = true;
	});
	// Both waits are needed before checking returned: the task must have published itself and then
	// gone to sleep, or the flag could be false just because klist_remove had not run yet.
	board::wait_until([&] { return remover != nullptr; });
	morva_test::wait_asleep(remover);
	EXPECT_FALSE(returned);
	EXPECT_EQ(k::klist_node_attached(&items[2].node), 1);

	// The iterator moves on: the node is released and the remover wakes.
	EXPECT_EQ(k::klist_next(&it), &items[3].node);
	// Joining first makes the checks below independent of how fast the woken task runs.
	board::task_join(t);
	EXPECT_TRUE(returned);
	EXPECT_EQ(k::klist_node_attached(&items[2].node), 0);
	EXPECT_EQ(puts_seen, std::vector<int>{2});
	k::klist_iter_exit(&it);

	// Without an iterator it returns once the node is gone.
	board::task *u = board::task_start(2, [&] { k::klist_remove(&items[4].node); });
	board::task_join(u);
	EXPECT_EQ(k::klist_node_attached(&items[4].node), 0);
	EXPECT_EQ(walk(), (std::vector<int>{0, 1, 3}));
}

} // namespace
