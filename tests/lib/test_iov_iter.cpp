// I/O iterators: movement of every kind, copying with faults on the board's
// user memory, page runs over board RAM, user-vector import and the pages
// under an iterator.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "fakes/fakes.h"
#include "fakes/mm_pages.h"
#include "morva/errno.h"
#include "morva/iov_iter.h"
#include "morva/mm_types_min.h"
#include "morva/slab.h"
#include "morva/uaccess.h"
#include "morva/xarray.h"
#include "morva/radix-tree.h"

namespace k = kernel;
using board::u32;

namespace {

// Drives kernel I/O iterators over user vectors, user buffers, kernel vectors, bio vectors, folio
// queues and xarrays, and compares both the bytes moved and the iterator's position afterwards.
// The usual path is to build a segment list, initialise an iterator with a direction and a count,
// advance or copy, and then check the current segment, seg_offset, nr_segs and count. User memory
// comes from the board model and pages from the fakes, and the fixture resets them for each test.
// Warning counts add up within a test, so later expectations include earlier warnings. A derived
// fixture adds an xarray of patterned pages.
template <typename T = void> T *uptr(u32 a) { return reinterpret_cast<T *>(uintptr_t(a)); }

class IovIter : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override
	{
		board::user_reset();
		fakes::reset_warnings();
		fakes::pages_setup(64);
	}
	void TearDown() override
	{
		// A mapping left over here means some copy path took a kernel mapping of a page without
		// dropping it.
		EXPECT_EQ(fakes::live_kmaps(), 0);
		board::user_reset();
	}
	// Reads n bytes of user memory; a failed read is reported but does not stop the test, so the
	// caller still gets a string of length n.
	std::string peek(u32 a, u32 n)
	{
		std::string s(n, '\0');
		EXPECT_TRUE(board::user_peek(a, s.data(), n));
		return s;
	}
};

k::iovec uv(u32 base, size_t len) { return {uptr(base), len}; }

TEST_F(IovIter, AdvanceStepsOverEmptyElements)
{
	k::iovec v[3] = {uv(0x1000, 5), uv(0x2000, 0), uv(0x3000, 7)};
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_DEST, v, 3, 12);
	// Five bytes use up v[0] exactly, and the position then passes the zero-length v[1] too, so
	// the iterator rests on a segment that has data.
	k::iov_iter_advance(&i, 5);
	EXPECT_EQ(i.__iov, &v[2]);
	EXPECT_EQ(i.seg_offset, 0u);
	EXPECT_EQ(i.nr_segs, 1u);
	EXPECT_EQ(i.count, 7u);
	EXPECT_EQ(k::iov_iter_single_seg_count(&i), 7u); // one element left: count
	k::iov_iter_advance(&i, 100); // more than count: exactly count
	EXPECT_EQ(i.count, 0u);
	EXPECT_EQ(i.nr_segs, 0u);
	k::iov_iter_advance(&i, 1); // empty: nothing
	// At the end the segment pointer is one past the array, so nr_segs or count must be looked at
	// before it is followed.
	EXPECT_EQ(i.__iov, &v[3]);
	EXPECT_EQ(i.nr_segs, 0u);
}

TEST_F(IovIter, RevertAndRestore)
{
	k::iovec v[2] = {uv(0x1000, 5), uv(0x2000, 7)};
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_SOURCE, v, 2, 12);
	k::iov_iter_saved st;
	k::iov_iter_save_state(&i, &st);
	k::iov_iter_advance(&i, 9);
	// Nine bytes are the 5 of v[0] plus 4 into v[1]. Reverting takes back those 4 and then steps
	// to the preceding array element, so the earlier segments must still be in place.
	EXPECT_EQ(i.seg_offset, 4u);
	k::iov_iter_revert(&i, 9);
	EXPECT_EQ(i.__iov, &v[0]);
	EXPECT_EQ(i.seg_offset, 0u);
	EXPECT_EQ(i.nr_segs, 2u);
	EXPECT_EQ(i.count, 12u);
	k::iov_iter_revert(&i, MAX_IO_COUNT + 1ul); // only a warning
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/iov_iter");
	EXPECT_EQ(i.count, 12u);

	k::iov_iter_advance(&i, 11);
	// Restoring uses the saved state and so needs no byte count, unlike a revert.
	k::iov_iter_restore(&i, &st);
	EXPECT_EQ(i.__iov, &v[0]);
	EXPECT_EQ(i.nr_segs, 2u);
	EXPECT_EQ(i.count, 12u);
	EXPECT_EQ(fakes::warn_count(), 1); // iovec restores silently

	// kvec: warns (once) and restores; discard: left unchanged.
	char buf[8];
	k::kvec kv[2] = {{buf, 4}, {buf + 4, 4}};
	k::iov_iter_kvec(&i, ITER_SOURCE, kv, 2, 8);
	k::iov_iter_save_state(&i, &st);
	k::iov_iter_advance(&i, 6);
	k::iov_iter_restore(&i, &st);
	EXPECT_EQ(i.kvec, &kv[0]);
	EXPECT_EQ(i.count, 8u);
	EXPECT_EQ(fakes::warn_count(), 2);
	k::iov_iter_discard(&i, ITER_DEST, 10);
	k::iov_iter_save_state(&i, &st);
	k::iov_iter_advance(&i, 4);
	k::iov_iter_restore(&i, &st);
	// The 4 bytes advanced stay consumed: 10 - 4 = 6.
	EXPECT_EQ(i.count, 6u);
	EXPECT_EQ(fakes::warn_count(), 2); // one-time warning already given
}

TEST_F(IovIter, RevertingAUserBufferPastItsStartIsABug)
{
	k::iov_iter i;
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10000), 100, &i), 0);
	k::iov_iter_advance(&i, 10);
	GTEST_FLAG_SET(death_test_style, "threadsafe"); // the board runs CPU threads
	// A user buffer has no earlier segment to step back into, so 11 back after 10 forward cannot
	// be met. The death happens in a child process, which leaves this iterator at offset 10 for
	// the valid revert below.
	EXPECT_DEATH(k::iov_iter_revert(&i, 11), "");
	k::iov_iter_revert(&i, 10);
	EXPECT_EQ(i.seg_offset, 0u);
}

TEST_F(IovIter, FolioQueueCrossesRecords)
{
	k::folio_queue a{}, b{};
	// Both links matter: advancing follows next into b, and reverting follows prev back to a.
	a.next = &b;
	b.prev = &a;
	for (unsigned s = 0; s < FOLIOQ_NR_SLOTS; s++)
		a.folios[s] = k::page_folio(fakes::page_nr(s));
	b.folios[0] = k::page_folio(fakes::page_nr(40));
	fakes::make_folio(40, 1);
	// The slot's order gives the folio size, here two pages or 8192 bytes; the zero-initialised
	// orders of a mean one page per slot.
	b.orders[0] = 1;
	std::memset(fakes::page_bytes(40), 'x', 8192);

	k::iov_iter i;
	// The starting slot is one past the last of a, so the first movement has to go on to b before
	// any folio is looked up.
	k::iov_iter_folio_queue(&i, ITER_SOURCE, &a, FOLIOQ_NR_SLOTS, 0, 8192);
	k::iov_iter_advance(&i, 100); // from slot 0 of the successor
	EXPECT_EQ(i.folioq, &b);
	EXPECT_EQ(i.folio_slot, 0);
	EXPECT_EQ(i.seg_offset, 100u);
	k::iov_iter_revert(&i, 104); // back into slot 30 of the predecessor
	EXPECT_EQ(i.folioq, &a);
	EXPECT_EQ(i.folio_slot, 30);
	// Of the 104 bytes, 100 return to the start of b and 4 go into the last page of a: 4096 - 4 =
	// 4092.
	EXPECT_EQ(i.seg_offset, 4092u);
	// This is the size of the whole slot, not the 4 bytes left in it after seg_offset.
	EXPECT_EQ(k::iov_iter_single_seg_count(&i), 4096u);

	// Copy out across the record boundary.
	std::memset(fakes::page_bytes(30), 'w', 4096);
	char out[20];
	EXPECT_EQ(k::_copy_from_iter(out, 20, &i), 20u);
	EXPECT_EQ(std::string(out, 20), std::string(4, 'w') + std::string(16, 'x'));
	EXPECT_EQ(i.folioq, &b);
	EXPECT_EQ(i.seg_offset, 16u);
	k::iov_iter_truncate(&i, 0);
	EXPECT_EQ(k::_copy_from_iter(out, 20, &i), 0u);
}

TEST_F(IovIter, Queries)
{
	k::iov_iter i;
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10fff), 2, &i), 0);
	// Two bytes starting at 0x10fff touch two pages; the second argument caps the answer, as the
	// next line shows.
	EXPECT_EQ(k::iov_iter_npages(&i, 16), 2);
	EXPECT_EQ(k::iov_iter_npages(&i, 1), 1);
	EXPECT_EQ(k::iov_iter_alignment(&i), 0x10fffu | 2);
	// A single buffer has no inner boundary, so there is no gap to align.
	EXPECT_EQ(k::iov_iter_gap_alignment(&i), 0u);

	k::iovec v[3] = {uv(0x1000, 0x800), uv(0x2000, 0), uv(0x3100, 0x1000)};
	k::iov_iter_init(&i, ITER_DEST, v, 3, 0x1800);
	EXPECT_EQ(k::iov_iter_alignment(&i), 0x1000u | 0x800 | 0x3100 | 0x1000);
	// Just the inner boundary counts: v[0] ends at 0x1000 + 0x800 = 0x1800 and v[2] starts at
	// 0x3100. The outer start and end play no part.
	EXPECT_EQ(k::iov_iter_gap_alignment(&i), 0x3100u | 0x1800);
	// 0x1000 to 0x17ff lies in one page, while 0x3100 to 0x40ff spans two.
	EXPECT_EQ(k::iov_iter_npages(&i, 16), 1 + 2);
	EXPECT_TRUE(k::iov_iter_is_aligned(&i, 0xff, 0xff));
	// The address 0x3100 has bit 0x100 set, which the mask 0xff lets through and 0x1ff does not.
	EXPECT_FALSE(k::iov_iter_is_aligned(&i, 0x1ff, 0));

	char buf[16];
	k::kvec kv[1] = {{buf, 16}};
	k::iov_iter_kvec(&i, ITER_DEST, kv, 1, 16);
	EXPECT_EQ(k::iov_iter_gap_alignment(&i), ~0ul); // not an iovec: warning
	EXPECT_EQ(fakes::warn_count(), 1);
	k::iov_iter_discard(&i, ITER_DEST, 100);
	EXPECT_EQ(k::iov_iter_npages(&i, 10), 0);
	EXPECT_EQ(k::iov_iter_alignment(&i), 0u);
}

TEST_F(IovIter, CopyToIterStopsAtTheAbsentElement)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	k::iovec v[2] = {uv(0x10000, 40), uv(0x30000, 100)}; // second unmapped
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_DEST, v, 2, 140);
	std::string src(100, 'z');
	// The copy stops at the first byte of the unmapped vector. The iterator moves by the bytes
	// really copied, so it crosses into v[1] at offset 0 with 140 - 40 = 100 left.
	EXPECT_EQ(k::_copy_to_iter(src.data(), 100, &i), 40u);
	EXPECT_EQ(i.__iov, &v[1]);
	EXPECT_EQ(i.seg_offset, 0u);
	EXPECT_EQ(i.count, 100u);
	EXPECT_EQ(peek(0x10000, 40), std::string(40, 'z'));

	// A user-buffer iterator that runs into a read-only page.
	board::user_map(0x11000, 0x1000, board::uprot::read);
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10fc0), 200, &i), 0);
	// From 0x10fc0 there are 64 writable bytes before 0x11000, and a partial copy within one
	// segment is reported exactly.
	EXPECT_EQ(k::_copy_to_iter(src.data(), 100, &i), 64u);
	EXPECT_EQ(i.seg_offset, 64u);
	EXPECT_EQ(i.count, 136u);
}

TEST_F(IovIter, CopyFromIterAndDirection)
{
	board::user_map(0x10000, 0x1000, board::uprot::read);
	ASSERT_TRUE(board::user_poke(0x10000, "abcdefghij", 10));
	k::iovec v[3] = {uv(0x10000, 3), uv(0x10005, 0), uv(0x10005, 5)};
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_SOURCE, v, 3, 8);
	char out[16] = {};
	EXPECT_EQ(k::_copy_from_iter(out, 6, &i), 6u);
	// Three bytes come from offset 0 and three from offset 5 of the user data; the empty vector
	// between them adds nothing.
	EXPECT_STREQ(out, "abcfgh");
	EXPECT_EQ(i.seg_offset, 3u);
	EXPECT_EQ(i.nr_segs, 1u);

	// Wrong direction: 0 and a one-time warning.
	k::iov_iter_init(&i, ITER_DEST, v, 3, 8);
	EXPECT_EQ(k::_copy_from_iter(out, 6, &i), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(k::_copy_from_iter(out, 6, &i), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	// The refused copies consumed nothing, so a caller sees the same iterator as before.
	EXPECT_EQ(i.count, 8u);

	// A kernel-vector source never falls short.
	char a[] = "12345", b[] = "678";
	k::kvec kv[2] = {{a, 5}, {b, 3}};
	k::iov_iter_kvec(&i, ITER_SOURCE, kv, 2, 8);
	std::memset(out, 0, sizeof out);
	// The request for 16 is cut to the 8 bytes in count; the cleared buffer supplies the string
	// terminator.
	EXPECT_EQ(k::_copy_from_iter_nocache(out, 16, &i), 8u);
	EXPECT_STREQ(out, "12345678");
}

TEST_F(IovIter, ZeroOnEveryKind)
{
	k::iov_iter i;
	k::iov_iter_discard(&i, ITER_DEST, 50);
	// Nothing is stored for a discard iterator, yet the length is still limited by count and
	// consumed from it.
	EXPECT_EQ(k::iov_iter_zero(80, &i), 50u);
	EXPECT_EQ(i.count, 0u);

	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	// These 16 bytes reach exactly to the end of the mapped page, so a 100-byte clear from here
	// must fault.
	ASSERT_TRUE(board::user_poke(0x10ff0, "qqqqqqqqqqqqqqqq", 16));
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10ff0), 100, &i), 0);
	EXPECT_EQ(k::iov_iter_zero(100, &i), 0u); // the clearer reports all of a faulting piece
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10ff0), 16, &i), 0);
	EXPECT_EQ(k::iov_iter_zero(100, &i), 16u);
	EXPECT_EQ(peek(0x10ff0, 16), std::string(16, '\0'));

	std::memset(fakes::page_bytes(3), 0x55, 4096);
	std::memset(fakes::page_bytes(4), 0x55, 4096);
	k::bio_vec bv[1] = {{fakes::page_nr(3), 100, 4050}};
	k::iov_iter_bvec(&i, ITER_DEST, bv, 1, 100);
	EXPECT_EQ(k::iov_iter_zero(100, &i), 100u);
	// Offsets 4050 to 4095 of page 3 take 46 bytes and the other 54 fall on offsets 0 to 53 of
	// page 4, so the bytes just outside that range keep their 0x55.
	EXPECT_EQ(fakes::page_bytes(3)[4049], 0x55);
	EXPECT_EQ(fakes::page_bytes(3)[4050], 0);
	EXPECT_EQ(fakes::page_bytes(4)[53], 0);
	EXPECT_EQ(fakes::page_bytes(4)[54], 0x55);
}

TEST_F(IovIter, BvecOffsetsPastThePage)
{
	for (unsigned p = 10; p < 13; p++)
		for (int j = 0; j < 4096; j++)
			fakes::page_bytes(p)[j] = (unsigned char)(p * 16 + j % 7);
	// Offset 5000: the data starts in the page after bv_page.
	k::bio_vec bv[2] = {{fakes::page_nr(10), 4000, 5000}, {fakes::page_nr(12), 10, 0}};
	k::iov_iter i;
	k::iov_iter_bvec(&i, ITER_SOURCE, bv, 2, 4010);
	std::vector<unsigned char> out(4010);
	EXPECT_EQ(k::_copy_from_iter(out.data(), out.size(), &i), 4010u);
	// 5000 - 4096 = 904 is the offset in page 11, which supplies 4096 - 904 = 3192 bytes. Page 12
	// supplies the remaining 808, and then the 10 of the second segment.
	EXPECT_EQ(0, std::memcmp(out.data(), fakes::page_bytes(11) + 904, 3192));
	EXPECT_EQ(0, std::memcmp(out.data() + 3192, fakes::page_bytes(12), 808));
	EXPECT_EQ(0, std::memcmp(out.data() + 4000, fakes::page_bytes(12), 10));
	EXPECT_EQ(i.nr_segs, 0u);
}

TEST_F(IovIter, CopyPageToIterAcrossAFolio)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	k::iov_iter i;
	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x10000), 300, &i), 0);
	// An order-0 page: 4000 + 200 passes its end.
	EXPECT_EQ(k::copy_page_to_iter(fakes::page_nr(0), 4000, 200, &i), 0u);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(i.count, 300u);

	fakes::make_folio(2, 1);
	std::memset(fakes::page_bytes(2), 'a', 4096);
	std::memset(fakes::page_bytes(3), 'b', 4096);
	// The same range is valid now because the limit is the folio's 8192 bytes, not one page: 96
	// bytes come from page 2 and 104 from page 3.
	EXPECT_EQ(k::copy_page_to_iter(fakes::page_nr(2), 4000, 200, &i), 200u);
	EXPECT_EQ(peek(0x10000, 200), std::string(96, 'a') + std::string(104, 'b'));
	// The second page of the folio as the start, offset past it: insane.
	EXPECT_EQ(k::copy_page_to_iter(fakes::page_nr(3), 4000, 200, &i), 0u);
	EXPECT_EQ(fakes::warn_count(), 2);

	// And back in.
	ASSERT_EQ(k::import_ubuf(ITER_SOURCE, uptr(0x10000), 200, &i), 0);
	std::memset(fakes::page_bytes(2), 0, 8192);
	EXPECT_EQ(k::copy_page_from_iter(fakes::page_nr(2), 4000, 200, &i), 200u);
	EXPECT_EQ(fakes::page_bytes(2)[4095], 'a');
	EXPECT_EQ(fakes::page_bytes(3)[0], 'b');
	EXPECT_EQ(fakes::page_bytes(3)[104], 0);
}

TEST_F(IovIter, AtomicAndNofaultCopiesDoNotWaitForFaults)
{
	// Demand paging: the hook maps an absent page, unless page faults are
	// disabled, as the fault handler refuses to service them then.
	int serviced = 0;
	board::set_user_fault_hook([&](u32 a, bool) {
		if (k::pagefault_disabled())
			return false;
		board::user_map(a & ~4095u, 4096, board::uprot::read_write);
		serviced++;
		return true;
	});
	k::iov_iter i;
	ASSERT_EQ(k::import_ubuf(ITER_SOURCE, uptr(0x20000), 64, &i), 0);
	// Page faults are disabled during this copy, so the hook refuses and nothing is copied; the
	// depth check below shows that they are enabled again afterwards.
	EXPECT_EQ(k::copy_page_from_iter_atomic(fakes::page_nr(1), 0, 64, &i), 0u);
	EXPECT_EQ(serviced, 0);
	EXPECT_EQ(fakes::pagefault_depth(), 0);
	// Returns the number of bytes that could not be made accessible, so 0 means success. Faulting
	// in first and then copying atomically is how a caller gets past an absent page.
	EXPECT_EQ(k::fault_in_iov_iter_readable(&i, 64), 0u);
	EXPECT_EQ(serviced, 1);
	EXPECT_EQ(k::copy_page_from_iter_atomic(fakes::page_nr(1), 0, 64, &i), 64u);

	ASSERT_EQ(k::import_ubuf(ITER_DEST, uptr(0x30000), 64, &i), 0);
	EXPECT_EQ(k::copy_page_to_iter_nofault(fakes::page_nr(1), 0, 64, &i), 0u);
	EXPECT_EQ(serviced, 1);
	EXPECT_EQ(k::copy_page_to_iter(fakes::page_nr(1), 0, 64, &i), 64u); // may fault: works
	EXPECT_EQ(serviced, 2);
}

TEST_F(IovIter, ImportIovec)
{
	// User vectors are 8 bytes: base, then length.
	board::user_map(0x40000, 0x4000, board::uprot::read);
	// Writes vectors as pairs of 32-bit words, since the user layout need not match the host's own
	// iovec, whose pointers may be wider.
	auto put_vecs = [](u32 at, const std::vector<std::pair<u32, u32>> &v) {
		for (size_t j = 0; j < v.size(); j++) {
			u32 w[2] = {v[j].first, v[j].second};
			ASSERT_TRUE(board::user_poke(at + 8 * u32(j), w, 8));
		}
	};
	k::iovec fast[UIO_FASTIOV];
	k::iovec *iov = fast;
	k::iov_iter i;
	const auto *uvec = uptr<const k::iovec>(0x40000);
	const int live0 = fakes::live_allocations(); // what boot left (cache names)

	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 1025, UIO_FASTIOV, &iov, &i), -EINVAL);
	// The caller's pointer is cleared on failure, so the caller can pass it to kfree without
	// checking the result.
	EXPECT_EQ(iov, nullptr);

	std::vector<std::pair<u32, u32>> many(1024, {0x10000, 1});
	put_vecs(0x40000, many);
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 1024, UIO_FASTIOV, &iov, &i), 1024);
	ASSERT_NE(iov, nullptr);
	// 1024 vectors do not fit the fast array, so an allocated one comes back, which the caller has
	// to free.
	EXPECT_NE(iov, fast);
	EXPECT_EQ(i.kind, k::ITER_KIND_IOVEC);
	EXPECT_EQ(i.nr_segs, 1024u);
	k::kfree(iov);

	put_vecs(0x40000, {{0x10000, 77}});
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_SOURCE, uvec, 1, UIO_FASTIOV, &iov, &i), 77);
	EXPECT_EQ(iov, nullptr);
	// A single vector becomes a plain user buffer, so no vector array has to outlive the call.
	EXPECT_EQ(i.kind, k::ITER_KIND_UBUF);
	EXPECT_TRUE(i.is_source);

	// Lengths past the maximum I/O count: capped, later ones get 0.
	put_vecs(0x40000, {{0x1000, 0x40000000}, {0x50000000, 0x40000000}, {0x1000, 5}});
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 3, UIO_FASTIOV, &iov, &i), ssize_t(MAX_IO_COUNT));
	EXPECT_EQ(iov, nullptr); // fitted the fast array
	// The first vector uses 0x40000000 bytes of the limit, the second gets what remains, and the
	// third is left with 0.
	EXPECT_EQ(fast[1].iov_len, size_t(MAX_IO_COUNT) - 0x40000000);
	EXPECT_EQ(fast[2].iov_len, 0u);
	EXPECT_EQ(i.count, size_t(MAX_IO_COUNT));

	put_vecs(0x40000, {{0x1000, 4}, {0x2000, 0x80000000u}});
	// A length of 0x80000000 is negative as a signed 32-bit value, so the import is rejected
	// rather than capped.
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 2, UIO_FASTIOV, &iov, &i), -EINVAL);
	// This range runs 256 bytes past 0xbf000000, the bound that the last check of this test
	// oversteps by a single byte.
	put_vecs(0x40000, {{0x1000, 4}, {0xbf000000u - 256, 512}});
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 2, UIO_FASTIOV, &iov, &i), -EFAULT);
	EXPECT_EQ(iov, nullptr);
	// The vector array itself unreadable.
	iov = fast;
	// The first 8-byte entry ends at 0x44000, the end of the mapping, so it is the second one that
	// cannot be read.
	EXPECT_EQ(k::import_iovec(ITER_DEST, uptr<const k::iovec>(0x43ff8), 2, UIO_FASTIOV, &iov, &i), -EFAULT);
	iov = fast;
	EXPECT_EQ(k::import_iovec(ITER_DEST, uvec, 0, UIO_FASTIOV, &iov, &i), 0);
	EXPECT_EQ(i.count, 0u);
	// Covers the failed imports as well as the good ones: none may leave an allocated vector array
	// behind.
	EXPECT_EQ(fakes::live_allocations(), live0);
	EXPECT_EQ(k::import_ubuf(ITER_DEST, uptr(0xbf000000u - 10), 11, &i), -EFAULT);
}

TEST_F(IovIter, GetAndExtractPages)
{
	k::page *pages[8];
	size_t start;
	k::iovec v[2] = {uv(0x10f00, 0x100), uv(0x11000, 0x1000)}; // adjacent
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_DEST, v, 2, 0x1100);
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 0x2000, 0, &start), 0); // maxpages 0
	EXPECT_EQ(fakes::last_gup().nr_pages, 0);
	fakes::set_gup_result(8, 5);
	// The vectors are contiguous in memory, but one call stays within the current one: 0x100 bytes
	// in one page, although 8 pages were allowed.
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 0x2000, 8, &start), 0x100);
	EXPECT_EQ(start, 0xf00u);
	EXPECT_EQ(fakes::last_gup().start, 0x10000u);
	EXPECT_EQ(fakes::last_gup().nr_pages, 1);
	// The iterator is a destination, so the pages will be written to and are requested writable.
	EXPECT_EQ(fakes::last_gup().flags, FOLL_WRITE);
	EXPECT_FALSE(fakes::last_gup().pin);
	EXPECT_EQ(i.__iov, &v[1]);
	// One reference is the page's own and the other belongs to the caller.
	EXPECT_EQ(fakes::folio_refs(5), 2);

	// Extraction pins, with no-fault and P2P flags passed on.
	i.nofault = true;
	k::page **pp = pages;
	EXPECT_EQ(k::iov_iter_extract_pages(&i, &pp, 0x800, 8, EXTRACT_ALLOW_P2P, &start), 0x800);
	EXPECT_TRUE(fakes::last_gup().pin);
	EXPECT_EQ(fakes::last_gup().flags, FOLL_WRITE | FOLL_NOFAULT | FOLL_PCI_P2PDMA);
	EXPECT_EQ(fakes::page_pins(5), 1);
	// Extracted user pages hold a pin rather than an ordinary reference, so they are released with
	// the unpin call.
	k::unpin_user_page(pages[0]);
	fakes::set_gup_result(-EFAULT);
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 0x800, 8, &start), -EFAULT);
	// The failed call consumed nothing: 0x1000 less the extracted 0x800 is still there.
	EXPECT_EQ(i.count, 0x800u);

	// bio_vec: the current element only, each page referenced.
	fakes::make_folio(20, 1);
	k::bio_vec bv[2] = {{fakes::page_nr(20), 6000, 100}, {fakes::page_nr(30), 50, 0}};
	k::iov_iter_bvec(&i, ITER_SOURCE, bv, 2, 6050);
	k::page **alloc = nullptr;
	// A null array pointer makes the call allocate the array, which the caller frees. Bytes 100 to
	// 6099 of the folio cover pages 20 and 21, and each page adds a reference to the folio's own,
	// giving 3.
	EXPECT_EQ(k::iov_iter_get_pages_alloc2(&i, &alloc, 1u << 20, &start), 6000);
	ASSERT_NE(alloc, nullptr);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(alloc[0], fakes::page_nr(20));
	EXPECT_EQ(alloc[1], fakes::page_nr(21));
	EXPECT_EQ(fakes::folio_refs(20), 3);
	EXPECT_EQ(i.bvec, &bv[1]);
	k::kvfree(alloc);

	// kvec: getting is refused, extraction finds the pages of the address.
	char *kbuf = reinterpret_cast<char *>(fakes::page_bytes(7) + 4000);
	k::kvec kv[2] = {{kbuf, 0}, {kbuf, 200}};
	k::iov_iter_kvec(&i, ITER_SOURCE, kv, 2, 200);
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 200, 8, &start), -EFAULT);
	pp = pages;
	// The empty first vector is skipped. From offset 4000, 96 bytes lie in page 7 and 104 in page
	// 8.
	EXPECT_EQ(k::iov_iter_extract_pages(&i, &pp, 200, 8, 0, &start), 200);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], fakes::page_nr(7));
	EXPECT_EQ(pages[1], fakes::page_nr(8));
	EXPECT_EQ(i.count, 0u);

	k::iov_iter_discard(&i, ITER_DEST, 10);
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 10, 8, &start), -EFAULT);
}

TEST_F(IovIter, PagesOfFolioQueuesAndEmptyBvecs)
{
	k::folio_queue q{};
	fakes::make_folio(8, 1);
	q.folios[0] = k::page_folio(fakes::page_nr(8));
	q.orders[0] = 1;
	q.folios[1] = k::page_folio(fakes::page_nr(12));
	k::iov_iter i;
	k::iov_iter_folio_queue(&i, ITER_SOURCE, &q, 0, 4000, 8192);
	k::page *pages[4];
	size_t start;
	// From 4000 in the order-1 folio: its two pages, then the next folio's.
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 5000, 4, &start), 5000);
	EXPECT_EQ(start, 4000u);
	EXPECT_EQ(pages[0], fakes::page_nr(8));
	EXPECT_EQ(pages[1], fakes::page_nr(9));
	EXPECT_EQ(pages[2], fakes::page_nr(12));
	EXPECT_EQ(fakes::folio_refs(8), 3);
	EXPECT_EQ(fakes::folio_refs(12), 2);
	EXPECT_EQ(i.folio_slot, 1);
	EXPECT_EQ(i.seg_offset, 808u);
	EXPECT_EQ(i.count, 3192u);

	// Past the last slot with an offset: an error, not a walk off the end.
	k::iov_iter_folio_queue(&i, ITER_SOURCE, &q, FOLIOQ_NR_SLOTS, 8, 10);
	EXPECT_EQ(k::iov_iter_get_pages2(&i, pages, 10, 4, &start), -EIO);
	EXPECT_EQ(fakes::warn_count(), 1);

	// Extraction skips empty segments first and takes no reference.
	k::bio_vec bv[3] = {{fakes::page_nr(1), 0, 0}, {fakes::page_nr(2), 0, 0}, {fakes::page_nr(3), 100, 10}};
	k::iov_iter_bvec(&i, ITER_DEST, bv, 3, 100);
	k::page **pp = pages;
	EXPECT_EQ(k::iov_iter_extract_pages(&i, &pp, 100, 4, 0, &start), 100);
	EXPECT_EQ(pages[0], fakes::page_nr(3));
	EXPECT_EQ(start, 10u);
	// The count stays at the page's own reference, so the caller has nothing to drop but must keep
	// the page alive by other means.
	EXPECT_EQ(fakes::folio_refs(3), 1);
	EXPECT_EQ(i.count, 0u);
	k::bio_vec empty[2] = {{fakes::page_nr(1), 0, 0}, {fakes::page_nr(2), 0, 0}};
	k::iov_iter_bvec(&i, ITER_DEST, empty, 2, 0);
	i.count = 1; // a count the segments cannot back
	EXPECT_EQ(k::iov_iter_extract_pages(&i, &pp, 100, 4, 0, &start), 0);
	EXPECT_EQ(i.nr_segs, 0u);
}

TEST_F(IovIter, FaultInVectors)
{
	board::user_map(0x10000, 0x1000, board::uprot::read);
	board::user_map(0x12000, 0x1000, board::uprot::read_write);
	k::iovec v[3] = {uv(0x10f00, 0x100), uv(0x12000, 0), uv(0x11000, 0x200)};
	k::iov_iter i;
	k::iov_iter_init(&i, ITER_SOURCE, v, 3, 0x300);
	// The third vector lies on an absent page: all of it is short, plus
	// what was asked beyond the iterator.
	EXPECT_EQ(k::fault_in_iov_iter_readable(&i, 0x400), 0x100u + 0x200u);
	// The first 0x100 bytes lie wholly in v[0], so the absent page is not reached.
	EXPECT_EQ(k::fault_in_iov_iter_readable(&i, 0x100), 0u);
	// Writable: the read-only first page already fails.
	EXPECT_EQ(k::fault_in_iov_iter_writeable(&i, 0x300), 0x300u);
	k::iovec w[1] = {uv(0x12000, 0x1000)};
	k::iov_iter_init(&i, ITER_DEST, w, 1, 0x1000);
	EXPECT_EQ(k::fault_in_iov_iter_writeable(&i, 0x1000), 0u);
	char kbuf[4];
	k::kvec kv[1] = {{kbuf, 4}};
	k::iov_iter_kvec(&i, ITER_DEST, kv, 1, 4);
	EXPECT_EQ(k::fault_in_iov_iter_readable(&i, 4), 0u); // kernel memory
}

TEST_F(IovIter, DupIter)
{
	char a[4], b[4];
	k::kvec kv[3] = {{a, 4}, {b, 4}, {a, 2}};
	k::iov_iter i, j;
	k::iov_iter_kvec(&i, ITER_SOURCE, kv, 3, 10);
	k::iov_iter_advance(&i, 5);
	// Copies just the segments still ahead. After 5 bytes the iterator is one byte into the second
	// of three, so the copy holds two and keeps seg_offset at 1; the caller owns the copied array.
	const void *dup = k::dup_iter(&j, &i, GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(j.kvec, dup);
	EXPECT_EQ(j.nr_segs, 2u);
	EXPECT_EQ(j.kvec[0].iov_base, b);
	EXPECT_EQ(j.seg_offset, 1u);
	k::kfree(dup);
	k::iov_iter_discard(&i, ITER_DEST, 3);
	// A discard iterator has no segment array to copy, so null here is not an allocation failure.
	EXPECT_EQ(k::dup_iter(&j, &i, GFP_KERNEL), nullptr);
}

// ---------------------------------------------------------------------------
// XArray iterators over a real XArray of folios, as a page cache holds them:
// page index -> folio, a folio of several pages stored once for its range.

namespace k2 = kernel;

class IovXarray : public IovIter {
protected:
	k2::xarray xa;
	void SetUp() override
	{
		IovIter::SetUp();
		k2::radix_tree_init();
		k2::xa_init(&xa);
		// Pages filled with (page number, offset) so every byte says where
		// it came from.
		for (unsigned n = 0; n < 16; n++)
			for (unsigned b = 0; b < 4096; b++)
				fakes::page_bytes(n)[b] = (unsigned char)(n * 16 + b % 13);
	}
	void TearDown() override
	{
		// The tree goes before the base class resets the board memory beneath it.
		k2::xa_destroy(&xa);
		IovIter::TearDown();
	}
	k2::folio *folio_of(unsigned page) { return k2::page_folio(fakes::page_nr(page)); }
	// Stores the folio that starts at page under index, covering 1 << order indexes; index should
	// be a multiple of that. xas_nomem allocates outside the lock when the store ran out of memory
	// and asks for another round.
	void store(unsigned long index, unsigned page, unsigned order = 0)
	{
		if (order)
			fakes::make_folio(page, order);
		XA_CURSOR_ORDER(xas, &xa, index, order);
		do {
			k2::xas_lock(&xas);
			k2::xas_store(&xas, folio_of(page));
			k2::xas_unlock(&xas);
		} while (k2::xas_nomem(&xas, GFP_KERNEL));
	}
	// Gives the byte that SetUp wrote at this position; the two formulas must stay the same.
	static unsigned char byte(unsigned page, unsigned off) { return (unsigned char)(page * 16 + off % 13); }
};

TEST_F(IovXarray, CopiesAcrossFoliosOfEveryOrder)
{
	store(10, 2);
	store(11, 3);
	store(12, 4, 1);    // pages 4 and 5 as one folio for indexes 12-13
	store(14, 8);
	k2::iov_iter i;
	k2::iov_iter_xarray(&i, ITER_SOURCE, &xa, 10 * 4096 + 100, 4 * 4096);
	std::vector<unsigned char> buf(4 * 4096 + 10, 0xee);
	ASSERT_EQ(k2::copy_from_iter(buf.data(), 3 * 4096, &i), 3u * 4096);
	for (unsigned x = 0; x < 3 * 4096; x++) {
		unsigned at = 100 + x;                       // byte offset from index 10
		// Maps the distance from index 10 to a page: indexes 10 and 11 give pages 2 and 3, then 12
		// and 13 give 4 and 5.
		unsigned page = at / 4096 < 2 ? 2 + at / 4096 : 4 + (at / 4096 - 2);
		ASSERT_EQ(buf[x], byte(page, at % 4096)) << x;
	}
	EXPECT_EQ(i.count, 4096u);
	// For an xarray the offset is counted from the iterator's fixed start and is not reset at
	// folio boundaries.
	EXPECT_EQ(i.seg_offset, 3u * 4096);

	// The rest: the end of page 5 and the start of page 8.
	ASSERT_EQ(k2::copy_from_iter(buf.data(), 4096, &i), 4096u);
	EXPECT_EQ(buf[0], byte(5, 100));
	// Page 5 supplies 4096 - 100 = 3996 bytes, so the last of the 4096 is offset 99 of page 8.
	EXPECT_EQ(buf[4095], byte(8, 99));
	EXPECT_EQ(i.count, 0u);
	EXPECT_EQ(k2::copy_from_iter(buf.data(), 1, &i), 0u);
}

TEST_F(IovXarray, WritesIntoThePagesAndZeroes)
{
	store(0, 6);
	store(1, 7);
	k2::iov_iter i;
	k2::iov_iter_xarray(&i, ITER_DEST, &xa, 4000, 200);
	std::vector<unsigned char> src(200);
	for (unsigned x = 0; x < 200; x++)
		src[x] = (unsigned char)(x ^ 0x5a);
	// The copy starts 96 bytes before the end of page 6, so 54 of the 150 bytes land in page 7,
	// and the clearing below carries on from there.
	ASSERT_EQ(k2::copy_to_iter(src.data(), 150, &i), 150u);
	for (unsigned x = 0; x < 96; x++)
		ASSERT_EQ(fakes::page_bytes(6)[4000 + x], src[x]) << x;
	for (unsigned x = 96; x < 150; x++)
		ASSERT_EQ(fakes::page_bytes(7)[x - 96], src[x]) << x;
	EXPECT_EQ(fakes::page_bytes(7)[54], byte(7, 54)) << "nothing past the copy";
	ASSERT_EQ(k2::iov_iter_zero(50, &i), 50u);
	for (unsigned x = 54; x < 104; x++)
		ASSERT_EQ(fakes::page_bytes(7)[x], 0) << x;
	EXPECT_EQ(fakes::page_bytes(7)[104], byte(7, 104));
}

TEST_F(IovXarray, HoleOrValueEntryEndsTheCopyShort)
{
	// A hole at index 1: the folio at 2 must not stand in for it.
	store(0, 1);
	store(2, 3);
	k2::iov_iter i;
	k2::iov_iter_xarray(&i, ITER_SOURCE, &xa, 0, 3 * 4096);
	std::vector<unsigned char> buf(3 * 4096, 0xee);
	EXPECT_EQ(k2::copy_from_iter(buf.data(), buf.size(), &i), 4096u);
	EXPECT_EQ(buf[4096], 0xee) << "page 3's bytes are not shifted to index 1";
	EXPECT_EQ(i.count, 2u * 4096);

	// A value entry (not a folio) where index 1 should be: a warning.
	k2::xa_store(&xa, 1, k2::xa_mk_value(7), GFP_KERNEL);
	k2::iov_iter j;
	k2::iov_iter_xarray(&j, ITER_SOURCE, &xa, 100, 3 * 4096);
	// The rest of index 0 is still delivered: 4096 - 100 bytes, ending at the value entry.
	EXPECT_EQ(k2::copy_from_iter(buf.data(), buf.size(), &j), 4096u - 100);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "include/morva/iov_iter");
}

TEST_F(IovXarray, PagesOfConsecutiveIndexesWithReferences)
{
	store(20, 2);
	store(22, 4, 1);    // 22-23: pages 4-5
	store(21, 3);
	store(25, 9);       // after a hole at 24
	k2::iov_iter i;
	k2::iov_iter_xarray(&i, ITER_SOURCE, &xa, 20 * 4096 + 300, 10 * 4096);
	k2::page *pages[8];
	size_t start = 0;
	int refs4 = fakes::folio_refs(4);
	// Indexes 20 to 23 are present and 24 is not, so the run is four pages less the starting
	// offset of 300, however much was asked for.
	ASSERT_EQ(k2::iov_iter_get_pages2(&i, pages, 100000, 8, &start), (ssize_t)(4 * 4096 - 300));
	EXPECT_EQ(start, 300u);
	EXPECT_EQ(fakes::page_index(pages[0]), 2u);
	EXPECT_EQ(fakes::page_index(pages[1]), 3u);
	EXPECT_EQ(fakes::page_index(pages[2]), 4u);
	EXPECT_EQ(fakes::page_index(pages[3]), 5u) << "the page of index 23 within its folio";
	EXPECT_EQ(fakes::folio_refs(4), refs4 + 2) << "one reference per page stored";
	EXPECT_EQ(i.count, 10u * 4096 - (4 * 4096 - 300));

	// maxpages bounds the run.
	k2::iov_iter j;
	k2::iov_iter_xarray(&j, ITER_SOURCE, &xa, 20 * 4096, 10 * 4096);
	ASSERT_EQ(k2::iov_iter_get_pages2(&j, pages, 100000, 2, &start), (ssize_t)(2 * 4096));
	EXPECT_EQ(fakes::page_index(pages[1]), 3u);
}

TEST_F(IovXarray, ExtractingFromAMissingFirstIndexLeavesTheIterator)
{
	store(5, 2);
	k2::iov_iter i;
	k2::iov_iter_xarray(&i, ITER_SOURCE, &xa, 4 * 4096 + 8, 8192);
	k2::page *arr[4], **pages = arr;
	size_t off = 99;
	int refs = fakes::folio_refs(2);
	// An absent first index gives 0 rather than an error code, so a caller that loops on the
	// result has to treat 0 as no progress.
	EXPECT_EQ(k2::iov_iter_extract_pages(&i, &pages, 8192, 4, 0, &off), 0);
	EXPECT_EQ(i.count, 8192u);
	EXPECT_EQ(i.seg_offset, 0u);

	k2::iov_iter_advance(&i, 4096);
	// Now at index 5 plus 8 bytes, with index 6 absent, so the run ends with that page.
	ASSERT_EQ(k2::iov_iter_extract_pages(&i, &pages, 8192, 4, 0, &off), 4096 - 8);
	EXPECT_EQ(off, 8u);
	EXPECT_EQ(fakes::page_index(arr[0]), 2u);
	EXPECT_EQ(fakes::folio_refs(2), refs) << "extraction takes no references";
}

} // namespace
