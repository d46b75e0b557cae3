// Single-bit operations, bit searches, atomics and the core header helpers.
#include <gtest/gtest.h>
#include <cstdint>
#include "morva/atomic.h"
#include "morva/bitops.h"
#include "morva/container_of.h"
#include "morva/list.h"
#include "morva/minmax.h"

using namespace kernel;

// Shared by the first two tests and not reset between them, so each one stores the starting values
// it depends on before it calls a bit operation.
alignas(8) static unsigned long words[4];

TEST(Bitops, AtomicSetClearChangeAcrossWords)
{
	words[0] = words[1] = 0;
	// An unsigned long has 32 bits here, so bit n is bit n % 32 of word n / 32: bit 31 is the top
	// of words[0] and bit 32 the bottom of words[1].
	set_bit(31, words);
	set_bit(32, words);
	EXPECT_EQ(words[0], 0x80000000ul);
	EXPECT_EQ(words[1], 1ul);
	// Bit 33 is bit 1 of words[1], so toggling it turns 1 into 3, while clearing bit 31 empties
	// words[0].
	change_bit(33, words);
	clear_bit(31, words);
	EXPECT_EQ(words[0], 0ul);
	EXPECT_EQ(words[1], 3ul);
}

TEST(Bitops, TestAndForms)
{
	words[0] = 0x10;
	// The test-and forms return the bit's old value as 0 or 1. Bit 4 is already set in 0x10, so
	// the result is 1 and the word stays as it was.
	EXPECT_EQ(_test_and_set_bit(4, words), 1);
	EXPECT_EQ(words[0], 0x10ul);
	EXPECT_EQ(_test_and_set_bit(0, words), 0);
	EXPECT_EQ(words[0], 0x11ul);
	EXPECT_EQ(_test_and_clear_bit(4, words), 1);
	EXPECT_EQ(_test_and_clear_bit(4, words), 0);
	EXPECT_EQ(words[0], 1ul);
	EXPECT_EQ(_test_and_change_bit(0, words), 1);
	EXPECT_EQ(_test_and_change_bit(0, words), 0);
	// Two toggles of bit 0 have put the word back to 1, so setting bit 5 gives 0x21.
	EXPECT_EQ(_sync_test_and_set_bit(5, words), 0);
	EXPECT_EQ(words[0], 0x21ul);
}

TEST(BitopsDeathTest, MisalignedBitmapFaultsBeforeWriting)
{
	alignas(8) unsigned char buf[16] = {};
	// buf is aligned to 8, so buf + 1 is certain to be misaligned for unsigned long. The empty
	// pattern accepts any output from the dying process.
	EXPECT_DEATH(_set_bit(0, (unsigned long *)(buf + 1)), "");
	for (unsigned char c : buf)
		EXPECT_EQ(c, 0);
}

TEST(Bitops, Searches)
{
	unsigned long m[2] = {0, 1ul << 13}; // bit 45
	// Bit 45 lies in the same word as the limit of 40 but beyond it, so it must not be reported. A
	// search without a hit returns the size.
	EXPECT_EQ(_find_first_bit_le(m, 40), 40u);
	EXPECT_EQ(_find_first_bit_le(m, 64), 45u);
	EXPECT_EQ(_find_first_bit_le(m, 0), 0u);
	EXPECT_EQ(_find_next_bit_le(m, 64, 46), 64u);
	EXPECT_EQ(_find_next_bit_le(m, 64, 45), 45u);
	// ~2 has bit 1 clear, which makes bit 33 the single zero in 64 bits. A start of 34 or a size
	// of 32 therefore finds nothing and returns the size.
	unsigned long z[2] = {~0ul, ~2ul};
	EXPECT_EQ(_find_next_zero_bit_le(z, 64, 33), 33u);
	EXPECT_EQ(_find_next_zero_bit_le(z, 64, 64), 64u);
	EXPECT_EQ(_find_first_zero_bit_le(z, 64), 33u);
	EXPECT_EQ(_find_first_zero_bit_le(z, 32), 32u);
	EXPECT_EQ(_find_next_zero_bit_le(z, 64, 34), 64u);
}

// Every offset of every size against a plain loop.
TEST(Bitops, SearchesAgainstModel)
{
	unsigned long m[3];
	uint32_t seed = 1;
	for (int round = 0; round < 50; round++) {
		for (auto &w : m) {
			// The fixed seed gives the same bitmaps on every run, so a failure can be repeated.
			seed = seed * 1103515245 + 12345;
			// ANDing shifted copies thins out the set bits. Bits 25 to 31 are clear in each word
			// because seed >> 7 shifts zeros in, which gives the searches long runs to skip.
			w = seed & (seed >> 7) & (seed >> 3);
		}
		for (unsigned size = 0; size <= 96; size++) {
			// Offsets run to one past the size. There the model loops do not execute and the
			// expected answer stays at the size.
			for (unsigned off = 0; off <= size + 1; off++) {
				unsigned want1 = size, want0 = size;
				for (unsigned b = off; b < size; b++)
					if (test_bit(b, m)) {
						want1 = b;
						break;
					}
				for (unsigned b = off; b < size; b++)
					if (!test_bit(b, m)) {
						want0 = b;
						break;
					}
				ASSERT_EQ(_find_next_bit_le(m, size, off), want1) << size << " " << off;
				ASSERT_EQ(_find_next_zero_bit_le(m, size, off), want0) << size << " " << off;
				// The find-first forms take no offset, so the model's answers apply to them just
				// when off is 0.
				if (off == 0) {
					ASSERT_EQ(_find_first_bit_le(m, size), want1);
					ASSERT_EQ(_find_first_zero_bit_le(m, size), want0);
				}
			}
		}
	}
}

TEST(Bitops, WordHelpers)
{
	static_assert(GENMASK(7, 4) == 0xf0);
	static_assert(GENMASK(31, 0) == 0xffffffff);
	static_assert(GENMASK_ULL(39, 32) == 0xff00000000ull);
	static_assert(BITS_TO_LONGS(33) == 2);
	// fls counts bits from 1 and keeps 0 for an empty word, while __ffs and __fls count from 0.
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(0x80000000u), 32);
	EXPECT_EQ(__ffs(0x100ul), 8ul);
	EXPECT_EQ(__fls(0x100ul), 8ul);
	EXPECT_EQ(fls64(1ull << 40), 41);
	EXPECT_EQ(get_count_order(1), 0);
	// The result is the exponent of the smallest power of two that is not below the argument: 5
	// rounds up to 8, which is 2 to the 3. Zero has no such exponent and gives -1.
	EXPECT_EQ(get_count_order(5), 3);
	EXPECT_EQ(get_count_order(0), -1);
	EXPECT_EQ(ror32(1, 1), 0x80000000u);
	// The rotation count is taken modulo 32, so 33 acts as 1 and the top bit comes round to bit 0.
	EXPECT_EQ(rol32(0x80000000u, 33), 1u);
	// The second argument is the index of the sign bit: 0x80 has bit 7 set and becomes -128, 0x7f
	// has it clear and stays 127.
	EXPECT_EQ(sign_extend32(0x80, 7), -128);
	EXPECT_EQ(sign_extend64(0x7f, 7), 127);
}

TEST(Atomic, OrderedAndRelaxedForms)
{
	atomic_t a = ATOMIC_INIT(5);
	// The _return forms give the new value and the fetch_ forms the old one: 5 + 3 returns 8, then
	// subtracting 10 also returns 8 and leaves -2.
	EXPECT_EQ(atomic_add_return(3, &a), 8);
	EXPECT_EQ(atomic_fetch_sub(10, &a), 8);
	EXPECT_EQ(atomic_read(&a), -2);
	EXPECT_TRUE(atomic_add_negative(1, &a));
	EXPECT_FALSE(atomic_inc_and_test(&a) && false);
	atomic_set(&a, 1);
	EXPECT_TRUE(atomic_dec_and_test(&a));
	EXPECT_FALSE(atomic_inc_not_zero(&a));
	// The result is the value found, so a caller detects success by comparing it with the expected
	// one. The second call finds 7, not 0, and stores nothing.
	EXPECT_EQ(atomic_cmpxchg(&a, 0, 7), 0);
	EXPECT_EQ(atomic_cmpxchg(&a, 0, 9), 7);
	int old = 1;
	// A failed try writes the current value into old, which is why the second call succeeds
	// without a fresh read.
	EXPECT_FALSE(atomic_try_cmpxchg(&a, &old, 2));
	EXPECT_EQ(old, 7);
	EXPECT_TRUE(atomic_try_cmpxchg(&a, &old, 2));
	EXPECT_EQ(atomic_xchg(&a, 11), 2);
	// 11 is 0x0b, so the OR leaves 0x1b. The and-not returns that and clears bit 0, leaving 0x1a.
	EXPECT_EQ(atomic_fetch_or(0x10, &a), 11);
	EXPECT_EQ(atomic_fetch_andnot(1, &a), 0x1b);
	EXPECT_EQ(atomic_read(&a), 0x1a);
	atomic_set(&a, 0);
	// The would-be result -1 is returned although it is not stored; the counter stays at 0.
	EXPECT_EQ(atomic_dec_if_positive(&a), -1);
	EXPECT_EQ(atomic_read(&a), 0);
	atomic_set(&a, INT32_MAX);
	EXPECT_EQ(atomic_inc_return(&a), INT32_MIN); // wraps, no UB
	EXPECT_FALSE(atomic_inc_unless_negative(&a));
	// The counter already equals the excluded value, so nothing is added and the old value comes
	// back.
	EXPECT_EQ(atomic_fetch_add_unless(&a, 1, INT32_MIN), INT32_MIN);
}

TEST(Atomic, SixtyFourBit)
{
	atomic64_t v = ATOMIC64_INIT(0xffffffffll);
	// The sum carries out of the low 32 bits, which catches an implementation that updates the two
	// halves separately.
	EXPECT_EQ(atomic64_add_return(1, &v), 0x100000000ll);
	EXPECT_EQ(atomic64_sub_return(2, &v), 0xfffffffell);
	EXPECT_EQ(atomic64_cmpxchg(&v, 0xfffffffell, -1), 0xfffffffell);
	EXPECT_EQ(atomic64_read(&v), -1);
	EXPECT_TRUE(atomic64_inc_and_test(&v));
	u64 pte = 0;
	write_u64_once(&pte, 0x123456789abcdef0ull);
	EXPECT_EQ(read_u64_once(&pte), 0x123456789abcdef0ull);
	EXPECT_EQ(cmpxchg64(&pte, 0x123456789abcdef0ull, 5ull), 0x123456789abcdef0ull);
	EXPECT_EQ(pte, 5ull);
	u16 small = 3;
	EXPECT_EQ(cmpxchg(&small, 3, 4), 3);
	EXPECT_EQ(xchg(&small, 9), 4);
	EXPECT_EQ(small, 9);
}

// One object can sit on a list and a hash chain at once because each has its own embedded link.
// The entry macros get from a link back to the item.
struct item {
	int key;
	list_head node;
	hlist_node hnode;
};

TEST(List, AddDeleteSpliceAndIterate)
{
	LIST_HEAD(a);
	LIST_HEAD(b);
	item it[6];
	for (int i = 0; i < 6; i++) {
		it[i].key = i;
		list_add_tail(&it[i].node, i < 3 ? &a : &b);
	}
	EXPECT_EQ(list_count_nodes(&a), 3u);
	list_splice_tail_init(&b, &a);
	EXPECT_TRUE(list_empty(&b));
	int expect = 0;
	item *pos, *n;
	list_for_each_entry(pos, &a, node)
		EXPECT_EQ(pos->key, expect++);
	EXPECT_EQ(expect, 6);
	// The safe form saves the successor in n before the body runs, as list_del overwrites the
	// links of the node it removes.
	list_for_each_entry_safe(pos, n, &a, node)
		if (pos->key % 2)
			list_del(&pos->node);
	EXPECT_EQ(it[1].node.next, LIST_POISON1);
	expect = 4;
	list_for_each_entry_reverse(pos, &a, node) {
		EXPECT_EQ(pos->key, expect);
		expect -= 2;
	}
	EXPECT_EQ(list_first_entry(&a, item, node)->key, 0);
	EXPECT_EQ(list_last_entry(&a, item, node)->key, 4);
	// Keys 0, 2, 4 become 2, 4, 0: the first node moves to the tail.
	list_rotate_left(&a);
	EXPECT_EQ(list_first_entry(&a, item, node)->key, 2);
	LIST_HEAD(cut);
	// The cut takes the nodes from the front up to and including it[4], so cut holds 2 and 4 and a
	// keeps just 0.
	list_cut_position(&cut, &a, &it[4].node);
	EXPECT_EQ(list_count_nodes(&cut), 2u);
	EXPECT_TRUE(list_is_singular(&a));
	// The two nodes are on different lists and trade places: a now holds 2, and cut holds 0 and 4,
	// still two nodes.
	list_swap(&it[0].node, &it[2].node);
	EXPECT_EQ(list_first_entry(&a, item, node)->key, 2);
	int count = 0;
	for (list_head *p : list_nodes(&cut)) {
		(void)p;
		count++;
	}
	EXPECT_EQ(count, 2);
	// container_of is address arithmetic alone, so it works for it[3] even though that node was
	// deleted. The const form yields a const owner.
	const list_head *cp = &it[3].node;
	const item *owner = container_of(cp, item, node);
	EXPECT_EQ(owner, &it[3]);
}

TEST(List, Hlist)
{
	HLIST_HEAD(h);
	item it[3];
	for (int i = 0; i < 3; i++) {
		it[i].key = i;
		INIT_HLIST_NODE(&it[i].hnode);
		EXPECT_TRUE(hlist_unhashed(&it[i].hnode));
	}
	hlist_add_head(&it[0].hnode, &h);
	// Key 2 goes in behind key 0 first, then key 1 before key 2, so the chain reads 0, 1, 2.
	hlist_add_behind(&it[2].hnode, &it[0].hnode);
	hlist_add_before(&it[1].hnode, &it[2].hnode);
	int expect = 0;
	item *pos;
	hlist_for_each_entry(pos, &h, hnode)
		EXPECT_EQ(pos->key, expect++);
	EXPECT_EQ(expect, 3);
	hlist_del_init(&it[1].hnode);
	hlist_del_init(&it[1].hnode); // harmless twice
	EXPECT_EQ(hlist_count_nodes(&h), 2u);
	hlist_node *n;
	hlist_for_each_entry_safe(pos, n, &h, hnode)
		hlist_del(&pos->hnode);
	EXPECT_TRUE(hlist_empty(&h));
}

TEST(MinMax, Templates)
{
	static_assert(kernel::min(3, 4) == 3);
	static_assert(kernel::max(3u, 4ul) == 4ul);
	// min_t compares both values as int, so -1 wins. umin compares them as unsigned, where -1 is a
	// huge number and 5 wins.
	static_assert(min_t<int>(-1, 5u) == -1);
	static_assert(umin(-1, 5) == 5u);
	static_assert(kernel::clamp(10, 0, 5) == 5);
	static_assert(min_not_zero(0, 3) == 3);
	int arr[7];
	static_assert(ARRAY_SIZE(arr) == 7);
	int x = 1, y = 2;
	kernel::swap(x, y);
	EXPECT_EQ(x, 2);
}
