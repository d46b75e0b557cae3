// Lock-less lists, the light-weight queue and priority lists.
#include <gtest/gtest.h>
#include <vector>
#include "morva/llist.h"
#include "morva/lwq.h"
#include "morva/plist.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// One item carries a node for each list kind, so the same objects serve all tests. v stays first
// because the tests initialise it as item a{1}.
struct item {
	int v;
	llist_node ll;
	lwq_node q;
	plist_node pl;
};

TEST(Llist, AddDeleteReverse)
{
	LLIST_HEAD(h);
	item a{1}, b{2}, c{3};
	EXPECT_EQ(llist_del_first(&h), nullptr);
	// The result tells whether the list was empty before the add, hence true for a and false for
	// b.
	EXPECT_TRUE(llist_add(&a.ll, &h));
	EXPECT_FALSE(llist_add(&b.ll, &h));
	b.ll.next = nullptr; // chain c alone, then batch-add it
	c.ll.next = nullptr;
	llist_head h2 = LLIST_HEAD_INIT(h2);
	EXPECT_TRUE(llist_add_batch(&c.ll, &c.ll, &h2));
	// Removes the given node only if it is the first; a is not on h2, so the list stays as it is.
	EXPECT_FALSE(llist_del_first_this(&h2, &a.ll));
	EXPECT_TRUE(llist_del_first_this(&h2, &c.ll));
	EXPECT_TRUE(llist_empty(&h2));

	// h still points at b, whose link was cut above, so it is reset before the nodes are used
	// again.
	init_llist_head(&h);
	llist_add(&a.ll, &h);
	llist_add(&b.ll, &h);
	llist_add(&c.ll, &h);
	EXPECT_EQ(llist_del_first(&h), &c.ll);
	// Adding pushes at the front, so after c is taken the chain is b, a; reversing restores the
	// order of arrival.
	llist_node *all = llist_reverse_order(llist_del_all(&h));
	std::vector<int> got;
	item *pos;
	llist_for_each_entry(pos, all, ll)
		got.push_back(pos->v);
	EXPECT_EQ(got, (std::vector<int>{1, 2}));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
	// The reversal follows next until null, so a lone node needs its link cleared first.
	a.ll.next = nullptr;
	EXPECT_EQ(llist_reverse_order(&a.ll), &a.ll);
	init_llist_node(&a.ll);
	EXPECT_FALSE(llist_on_list(&a.ll));
}

TEST(Lwq, FifoOrderAndDequeueAll)
{
	lwq q;
	lwq_init(&q);
	item a{1}, b{2}, c{3};
	EXPECT_TRUE(lwq_empty(&q));
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
	EXPECT_TRUE(lwq_enqueue(&a.q, &q));
	EXPECT_FALSE(lwq_enqueue(&b.q, &q));
	lwq_enqueue(&c.q, &q);
	EXPECT_EQ(lwq_dequeue(&q, item, q), &a);
	EXPECT_EQ(lwq_dequeue(&q, item, q), &b);
	EXPECT_EQ(lwq_dequeue(&q, item, q), &c);
	EXPECT_TRUE(lwq_empty(&q));

	// A in the ready chain, B and C new.
	lwq_enqueue(&a.q, &q);
	lwq_enqueue(&b.q, &q);
	EXPECT_EQ(lwq_dequeue(&q, item, q), &a);
	lwq_enqueue(&a.q, &q); // now ready = B, new = A
	lwq_enqueue(&c.q, &q);
	std::vector<int> got;
	// The result is a plain chain of the inner llist nodes, hence q.node in container_of. The
	// ready part (B) must come before the new entries, and those in order of arrival (A, C).
	for (llist_node *n = lwq_dequeue_all(&q); n; n = n->next)
		got.push_back(container_of(n, item, q.node)->v);
	EXPECT_EQ(got, (std::vector<int>{2, 1, 3}));
	EXPECT_TRUE(lwq_empty(&q));
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);
}

std::vector<int> order(plist_head *h)
{
	std::vector<int> v;
	item *pos;
	plist_for_each_entry(pos, h, pl)
		v.push_back(pos->v);
	return v;
}
// Walks the ring of representatives, the first node of each priority. The ring has no head entry,
// so the loop ends on coming back to the first node, and an empty list must be turned away
// beforehand.
std::vector<int> reps(plist_head *h)
{
	std::vector<int> v;
	if (plist_head_empty(h))
		return v;
	plist_node *first = plist_first(h), *p = first;
	do {
		v.push_back(container_of(p, item, pl)->v);
		p = list_entry(p->prio_list.next, plist_node, prio_list);
	} while (p != first);
	return v;
}

TEST(Plist, OrderRepresentativesDeleteRequeue)
{
	PLIST_HEAD(h);
	item it[5] = {{10}, {11}, {12}, {13}, {14}};
	int prios[] = {5, 3, 5, 1, 5};
	// Lower numbers come first and equal ones keep their order of insertion: 13 (1), 11 (3), then
	// 10, 12 and 14 (5).
	for (int i = 0; i < 5; i++) {
		plist_node_init(&it[i].pl, prios[i]);
		plist_add(&it[i].pl, &h);
	}
	EXPECT_EQ(order(&h), (std::vector<int>{13, 11, 10, 12, 14}));
	EXPECT_EQ(reps(&h), (std::vector<int>{13, 11, 10}));

	// Node 10 stands for priority 5, so deleting it must hand that role to 12, the next of the
	// same priority.
	plist_del(&it[0].pl, &h);
	EXPECT_TRUE(plist_node_empty(&it[0].pl));
	EXPECT_EQ(reps(&h), (std::vector<int>{13, 11, 12}));

	// Requeueing moves 12 behind its equals, which makes 14 the representative.
	plist_requeue(&it[2].pl, &h);
	EXPECT_EQ(order(&h), (std::vector<int>{13, 11, 14, 12}));
	EXPECT_EQ(reps(&h), (std::vector<int>{13, 11, 14}));
	plist_requeue(&it[1].pl, &h); // only node of its priority
	EXPECT_EQ(order(&h), (std::vector<int>{13, 11, 14, 12}));
	plist_requeue(&it[2].pl, &h); // last node
	EXPECT_EQ(order(&h), (std::vector<int>{13, 11, 14, 12}));

	// Clears earlier warnings so that the count of 1 belongs to the refused add alone.
	fakes::reset_warnings();
	plist_add(&it[1].pl, &h); // already linked: refused
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/plist");
	EXPECT_EQ(order(&h), (std::vector<int>{13, 11, 14, 12}));
	EXPECT_EQ(reps(&h), (std::vector<int>{13, 11, 14}));
}

TEST(PlistDeathTest, RequeueOfUnlinkedNode)
{
	PLIST_HEAD(h);
	item a{1}, b{2};
	plist_node_init(&a.pl, 1);
	plist_node_init(&b.pl, 1);
	plist_add(&a.pl, &h);
	// b is initialised but never added. The statement runs in a child process, so the crash does
	// not end the test program.
	EXPECT_DEATH(plist_requeue(&b.pl, &h), "kernel BUG at .*plist.cpp");
}

} // namespace
