// Red-black tree invariants under random inserts and erases, augmented
// callbacks, walks, replacement and the timer queue.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>
#include "morva/rbtree_augmented.h"
#include "morva/timerqueue.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// Keys may repeat. size is kept up to date in augmented runs and ignored by check() otherwise.
struct thing {
	rb_node rb;
	u32 key;
	u32 size; // augmented: nodes in the subtree
};

thing *of(rb_node *n) { return rb_entry(n, thing, rb); }

// An empty subtree counts 0, so compute_size needs no special case for leaves.
u32 subtree(rb_node *n) { return n ? of(n)->size : 0; }

// Recomputes size from the children. With exit set, true means the value was already right, so the
// ancestors are too and the upward walk can stop.
bool compute_size(thing *t, bool exit)
{
	u32 s = 1 + subtree(t->rb.rb_left) + subtree(t->rb.rb_right);
	if (exit && t->size == s)
		return true;
	t->size = s;
	return false;
}

// Builds the propagate, copy and rotate callbacks from compute_size; the tree code calls them as
// it moves nodes.
RB_DECLARE_CALLBACKS(static, size_cb, thing, rb, size, compute_size);

// Checks colours, black height, parent links and (optionally) sizes; returns
// the black height.
int check(rb_node *n, rb_node *parent, bool sizes, u32 *count)
{
	// A missing child is a black leaf of height 1. *count is left alone, which is why callers
	// start it at 0.
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent);
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red-red";
		EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red-red";
	}
	u32 l = 0, r = 0;
	int hl = check(n->rb_left, n, sizes, &l);
	int hr = check(n->rb_right, n, sizes, &r);
	// Every path down must cross the same number of black nodes. A lone black root returns 1 + 1 =
	// 2.
	EXPECT_EQ(hl, hr) << "black height";
	if (sizes)
		EXPECT_EQ(of(n)->size, 1 + l + r) << "augmented size";
	*count = 1 + l + r;
	return hl + rb_is_black(n);
}

void insert(rb_root *root, thing *t, bool augmented)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// The new node will end up below each node passed, so their sizes grow on the way down.
		// They must be right before rebalancing starts, because rotations copy them.
		if (augmented)
			of(parent)->size++;
		// Equal keys go right, after those already there.
		link = t->key < of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	t->size = 1;
	rb_link_node(&t->rb, parent, link);
	if (augmented)
		rb_insert_augmented(&t->rb, root, &size_cb);
	else
		rb_insert_color(&t->rb, root);
}

void random_ops(bool augmented)
{
	constexpr int N = 2000;
	// The pool never grows after this, so the embedded nodes keep their addresses while linked. in
	// and out hold the indices of queued and free things.
	std::vector<thing> pool(N);
	std::vector<int> in, out;
	for (int i = 0; i < N; i++)
		out.push_back(i);
	rb_root root = RB_ROOT;
	std::multiset<u32> model;
	std::mt19937 rng(augmented ? 7 : 3);
	for (int op = 0; op < 100000; op++) {
		// Inserts 55% of the time, always when the tree is empty and never when the pool is used
		// up.
		bool add = out.size() && (in.empty() || rng() % 100 < 55);
		if (add) {
			size_t k = rng() % out.size();
			int i = out[k];
			// Removes entry k by moving the last one into its place.
			out[k] = out.back();
			out.pop_back();
			pool[i].key = rng() % 5000;
			insert(&root, &pool[i], augmented);
			model.insert(pool[i].key);
			in.push_back(i);
		} else {
			size_t k = rng() % in.size();
			int i = in[k];
			in[k] = in.back();
			in.pop_back();
			if (augmented)
				rb_erase_augmented(&pool[i].rb, &root, &size_cb);
			else
				rb_erase(&pool[i].rb, &root);
			// Erases one iterator; erasing by key would drop every duplicate from the model.
			model.erase(model.find(pool[i].key));
			out.push_back(i);
		}
		// A full check is slow, so it runs every 997 operations and after each of the last 99.
		if (op % 997 == 0 || op > 99900) {
			ASSERT_TRUE(!root.rb_node || rb_is_black(root.rb_node));
			u32 count = 0;
			check(root.rb_node, nullptr, augmented, &count);
			ASSERT_EQ(count, model.size());
			auto it = model.begin();
			for (rb_node *n = rb_first(&root); n; n = rb_next(n), ++it)
				ASSERT_EQ(of(n)->key, *it);
			ASSERT_EQ(it, model.end());
			auto rit = model.rbegin();
			for (rb_node *n = rb_last(&root); n; n = rb_prev(n), ++rit)
				ASSERT_EQ(of(n)->key, *rit);
			// check() uses EXPECT, which does not stop the test, so leave here before one broken
			// tree floods the output.
			if (::testing::Test::HasFailure())
				return;
		}
	}
}

TEST(RbTree, RandomInsertEraseKeepsInvariants) { random_ops(false); }
TEST(RbTree, AugmentedCallbacksSeeEveryRotation) { random_ops(true); }

TEST(RbTree, EmptyAndSingle)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	thing t{};
	t.key = 1;
	insert(&root, &t, false);
	// The word holds the parent pointer with the colour in its low bit: no parent and black gives
	// 1.
	EXPECT_EQ(t.rb.__rb_parent_color, 1ul) << "black root";
	EXPECT_EQ(rb_next(&t.rb), nullptr);
	thing lone{};
	// A cleared node points to itself as parent, which marks it as being in no tree; walking from
	// it must give null.
	RB_CLEAR_NODE(&lone.rb);
	EXPECT_EQ(rb_next(&lone.rb), nullptr);
	EXPECT_EQ(rb_prev(&lone.rb), nullptr);
}

TEST(RbTree, PostorderVisitsChildrenFirstAndReplace)
{
	rb_root root = RB_ROOT;
	std::vector<thing> pool(50);
	for (int i = 0; i < 50; i++) {
		// 37 and 50 share no factor, so each key from 0 to 49 appears once, in scrambled order: 0,
		// 37, 24, 11, ...
		pool[i].key = (u32)(i * 37 % 50);
		insert(&root, &pool[i], false);
	}
	std::set<rb_node *> seen;
	int n = 0;
	thing *pos, *nx;
	rbtree_postorder_for_each_entry_safe(pos, nx, &root, rb) {
		if (pos->rb.rb_left)
			EXPECT_TRUE(seen.count(pos->rb.rb_left));
		if (pos->rb.rb_right)
			EXPECT_TRUE(seen.count(pos->rb.rb_right));
		seen.insert(&pos->rb);
		n++;
	}
	EXPECT_EQ(n, 50);

	// Replace the root and an inner node in place.
	thing r1{}, r2{};
	thing *old_root = of(root.rb_node);
	r1.key = old_root->key;
	// The new node takes over the old one's links and colour with no rebalancing, so it needs the
	// same key to keep the order.
	rb_replace_node(&old_root->rb, &r1.rb, &root);
	EXPECT_EQ(root.rb_node, &r1.rb);
	thing *inner = of(rb_next(rb_first(&root)));
	r2.key = inner->key;
	rb_replace_node_rcu(&inner->rb, &r2.rb, &root);
	u32 count = 0;
	check(root.rb_node, nullptr, false, &count);
	EXPECT_EQ(count, 50u);
	u32 prev = 0;
	for (rb_node *p = rb_first(&root); p; p = rb_next(p)) {
		EXPECT_GE(of(p)->key, prev);
		prev = of(p)->key;
		EXPECT_NE(p, &inner->rb);
	}
}

TEST(RbTree, AddFindHelpers)
{
	rb_root_cached root = RB_ROOT_CACHED;
	std::vector<thing> pool(20);
	auto less = [](rb_node *a, const rb_node *b) {
		return of(a)->key < of(const_cast<rb_node *>(b))->key;
	};
	for (int i = 0; i < 20; i++) {
		// Each key from 0 to 9 is added twice, as pool[k] and later pool[k + 10].
		pool[i].key = (u32)(i % 10);
		rb_add_cached(&pool[i].rb, &root, less);
	}
	EXPECT_EQ(of(rb_first_cached(&root))->key, 0u);
	EXPECT_EQ(rb_first_cached(&root), &pool[0].rb) << "equal keys keep insertion order";
	auto cmp = [](const u32 *k, const rb_node *n) {
		u32 v = of(const_cast<rb_node *>(n))->key;
		return *k < v ? -1 : *k > v;
	};
	u32 k = 7;
	// Finds the leftmost of the equal keys; rb_next_match then steps to pool[17] and would return
	// null once the key changed.
	rb_node *f = rb_find_first(&k, &root.rb_root, cmp);
	ASSERT_EQ(f, &pool[7].rb);
	EXPECT_EQ(rb_next_match(&k, f, cmp), &pool[17].rb);
	k = 11;
	EXPECT_EQ(rb_find(&k, &root.rb_root, cmp), nullptr);
	// Erasing the leftmost node must move the cached pointer on, here to the other node with key
	// 0.
	rb_erase_cached(&pool[0].rb, &root);
	EXPECT_EQ(rb_first_cached(&root), &pool[10].rb);
}

TEST(TimerQueue, OrderFifoAndMisuse)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b, c;
	// Marks each node as unqueued, the state timerqueue_add checks for.
	for (auto *n : {&a, &b, &c})
		timerqueue_init(n);
	a.expires = 100;
	b.expires = 100;
	c.expires = -5;
	// True means the added node is now the earliest one.
	EXPECT_TRUE(timerqueue_add(&head, &a));
	EXPECT_EQ(a.node.__rb_parent_color, 1ul);
	EXPECT_FALSE(timerqueue_add(&head, &b)) << "equal expiry sorts after";
	EXPECT_TRUE(timerqueue_add(&head, &c)) << "signed compare";
	EXPECT_EQ(timerqueue_getnext(&head), &c);
	EXPECT_EQ(timerqueue_iterate_next(&c), &a);
	EXPECT_EQ(timerqueue_iterate_next(&a), &b);
	EXPECT_EQ(timerqueue_iterate_next(&b), nullptr);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

	fakes::reset_warnings();
	EXPECT_FALSE(timerqueue_add(&head, &a)) << "double add is refused";
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/timerqueue");
	EXPECT_EQ(timerqueue_iterate_next(&a), &b) << "tree untouched";

	EXPECT_TRUE(timerqueue_del(&head, &c));
	EXPECT_EQ(timerqueue_getnext(&head), &a);
	EXPECT_FALSE(timerqueue_node_queued(&c));
	// The result tells whether timers remain, not whether one was removed: a and b are still
	// queued, so it is true.
	EXPECT_TRUE(timerqueue_del(&head, &c)) << "deleting an unqueued node is refused";
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_TRUE(timerqueue_del(&head, &a));
	EXPECT_FALSE(timerqueue_del(&head, &b));
	EXPECT_EQ(head.rb_root.rb_leftmost, nullptr);
	EXPECT_FALSE(timerqueue_del(&head, &b));
	EXPECT_EQ(fakes::warn_count(), 2) << "warns once";
}

TEST(TimerQueue, ManyEqualExpiriesStayFifo)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	std::vector<timerqueue_node> n(300);
	std::mt19937 rng(5);
	for (size_t i = 0; i < n.size(); i++) {
		timerqueue_init(&n[i]);
		// Four expiry values over 300 nodes force long runs of ties.
		n[i].expires = rng() % 4;
		timerqueue_add(&head, &n[i]);
	}
	timerqueue_node *prev = nullptr;
	for (timerqueue_node *t = timerqueue_getnext(&head); t; t = timerqueue_iterate_next(t)) {
		if (prev) {
			ASSERT_LE(prev->expires, t->expires);
			// Nodes were added in array order, so among equal expiries a higher address means a
			// later insert.
			if (prev->expires == t->expires)
				ASSERT_LT(prev, t);
		}
		prev = t;
	}
}

} // namespace
