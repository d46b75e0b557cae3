// FIFOs: sizing, wrap-around, counter overflow, records and their headers,
// user copies with faults, and the scatter-gather descriptions.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "mm/page_alloc_fixture.h"
#include "lib/sg_page_services.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/kfifo.h"
#include "morva/scatterlist.h"

namespace k = kernel;

namespace {

template <typename T = void> T *uptr(board::u32 a) { return reinterpret_cast<T *>(uintptr_t(a)); }

TEST(Kfifo, Sizing)
{
	struct case_ {
		unsigned int size;
		int result;
		unsigned int mask;
	} cases[] = {{5, 0, 7}, {8, 0, 7}, {2, 0, 1}, {1, -EINVAL, 0}, {0, -EINVAL, 0}, {0x80000001u, -EINVAL, 0}};
	for (auto &c : cases) {
		k::__kfifo f;
		EXPECT_EQ(k::__kfifo_alloc(&f, c.size, 4, GFP_KERNEL), c.result) << c.size;
		EXPECT_EQ(f.mask, c.mask);
		EXPECT_EQ(f.data == nullptr, c.result != 0);
		EXPECT_EQ(f.in, 0u);
		k::__kfifo_free(&f);
		EXPECT_EQ(f.data, nullptr);
		EXPECT_EQ(f.esize, 0u);
	}
	// 2^30 elements of 8 bytes do not fit in 32 bits.
	k::__kfifo f;
	EXPECT_EQ(k::__kfifo_alloc(&f, 0x40000000u, 8, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(f.mask, 0u);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
	fakes::fail_allocations_after(-1);

	char buf[100];
	EXPECT_EQ(k::__kfifo_init(&f, buf, sizeof(buf), 4), 0);
	EXPECT_EQ(f.mask, 15u);
	EXPECT_EQ(f.data, buf);
	EXPECT_EQ(k::__kfifo_init(&f, buf, 7, 4), -EINVAL);
	EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, WrapAroundAndCounterOverflow)
{
	k::u32 store[8] = {};
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_init(&f, store, sizeof(store), 4), 0);
	// Both counters at 5, and again just below the 32-bit wrap.
	for (unsigned int start : {5u, 0xfffffffdu}) {
		f.in = f.out = start;
		memset(store, 0, sizeof(store));
		k::u32 in[7] = {1, 2, 3, 4, 5, 6, 7};
		EXPECT_EQ(k::__kfifo_in(&f, in, 6), 6u);
		unsigned int b = start & 7;
		for (unsigned int i = 0; i < 6; i++)
			EXPECT_EQ(store[(b + i) & 7], in[i]);
		EXPECT_EQ(f.in - f.out, 6u);
		EXPECT_EQ(k::__kfifo_in(&f, in, 7), 2u); // only the free room
		unsigned int tail = 99;
		EXPECT_EQ(k::__kfifo_out_linear(&f, &tail, 100), 8 - b);
		EXPECT_EQ(tail, b);
		k::u32 out[8] = {};
		EXPECT_EQ(k::__kfifo_out_peek(&f, out, 3), 3u);
		EXPECT_EQ(f.in - f.out, 8u);
		EXPECT_EQ(k::__kfifo_out(&f, out, 10), 8u);
		const k::u32 want[8] = {1, 2, 3, 4, 5, 6, 1, 2};
		EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
		EXPECT_EQ(f.in, f.out);
		EXPECT_EQ(k::__kfifo_out(&f, out, 1), 0u);
	}
}

TEST(Kfifo, RecordsAndHeaders)
{
	unsigned char store[16];
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_init(&f, store, sizeof(store), 1), 0);
	const char *ten = "0123456789";
	EXPECT_EQ(k::__kfifo_in_r(&f, ten, 10, 1), 10u);
	EXPECT_EQ(k::__kfifo_len_r(&f, 1), 10u);
	EXPECT_EQ(k::__kfifo_in_r(&f, ten, 5, 1), 0u); // 5 + 1 > 5 free
	EXPECT_EQ(k::__kfifo_in_r(&f, ten, 4, 1), 4u);
	char out[16] = {};
	unsigned int tail;
	EXPECT_EQ(k::__kfifo_out_linear_r(&f, &tail, 3, 1), 3u);
	EXPECT_EQ(tail, 1u);
	EXPECT_EQ(k::__kfifo_out_peek_r(&f, out, 4, 1), 4u);
	EXPECT_EQ(f.in - f.out, 16u);
	// A short buffer takes 4 bytes and the rest of the record is dropped.
	EXPECT_EQ(k::__kfifo_out_r(&f, out, 4, 1), 4u);
	EXPECT_EQ(std::string(out, 4), "0123");
	EXPECT_EQ(f.in - f.out, 5u);
	EXPECT_EQ(k::__kfifo_out_r(&f, out, 16, 1), 4u);
	EXPECT_EQ(k::__kfifo_out_r(&f, out, 16, 1), 0u);
	EXPECT_EQ(k::__kfifo_out_linear_r(&f, &tail, 3, 1), 0u);

	// A 2-byte header starting at the last byte wraps its high byte.
	f.in = f.out = 15;
	std::vector<char> big(3, 'x');
	EXPECT_EQ(k::__kfifo_in_r(&f, big.data(), 3, 2), 3u);
	EXPECT_EQ(store[15], 3);
	EXPECT_EQ(store[0], 0);
	EXPECT_EQ(k::__kfifo_len_r(&f, 2), 3u);
	k::__kfifo_skip_r(&f, 2);
	EXPECT_EQ(f.in, f.out);

	EXPECT_EQ(k::__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(k::__kfifo_max_r(70000, 2), 65535u);
	EXPECT_EQ(k::__kfifo_max_r(12, 2), 12u);
}

TEST(Kfifo, InRClampsToTheHeaderLimit)
{
	// An over-long record must not corrupt the stream: it is cut to 255.
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	std::vector<char> rec(300, 'a'), next(3, 'b');
	EXPECT_EQ(k::__kfifo_in_r(&f, rec.data(), 300, 1), 255u);
	EXPECT_EQ(k::__kfifo_in_r(&f, next.data(), 3, 1), 3u);
	std::vector<char> out(400);
	EXPECT_EQ(k::__kfifo_out_r(&f, out.data(), 400, 1), 255u);
	EXPECT_EQ(k::__kfifo_out_r(&f, out.data(), 400, 1), 3u);
	EXPECT_EQ(std::string(out.data(), 3), "bbb");
	EXPECT_EQ(f.in, f.out);
	k::__kfifo_free(&f);
}

class KfifoUser : public ::testing::Test {
protected:
	board::machine m;
	static constexpr board::u32 page = 0x20000;
	void SetUp() override
	{
		board::user_reset();
		board::set_user_fault_hook([](board::u32, bool) { return false; });
		board::user_map(page, 0x1000, board::uprot::read_write);
	}
	void TearDown() override { board::user_reset(); }
};

TEST_F(KfifoUser, ElementCopiesAndFaults)
{
	k::u32 store[8];
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_init(&f, store, sizeof(store), 4), 0);
	k::u32 src[8] = {10, 11, 12, 13, 14, 15, 16, 17};
	ASSERT_TRUE(board::user_poke(page, src, sizeof(src)));
	f.in = f.out = 6;
	unsigned int copied = 0;
	// 30 bytes are 7 whole elements; 2 go before the wrap, 5 after.
	EXPECT_EQ(k::__kfifo_from_user(&f, uptr(page), 30, &copied), 0);
	EXPECT_EQ(copied, 28u);
	EXPECT_EQ(f.in - f.out, 7u);
	EXPECT_EQ(store[6], 10u);
	EXPECT_EQ(store[0], 12u);

	// A fault inside the first piece: the element before it goes out,
	// the second piece is not tried.
	board::u32 dst = page + 0x1000 - 6;
	EXPECT_EQ(k::__kfifo_to_user(&f, uptr(dst), 28, &copied), -EFAULT);
	EXPECT_EQ(copied, 4u);
	EXPECT_EQ(f.in - f.out, 6u);
	// A fault in the second piece: 2 + 1 whole elements go out.
	f.out = 6;
	EXPECT_EQ(k::__kfifo_to_user(&f, uptr(page + 0x1000 - 14), 28, &copied), -EFAULT);
	EXPECT_EQ(copied, 12u);
	EXPECT_EQ(f.in - f.out, 4u);
	f.out = 6; // rewind and read all of it where it fits
	EXPECT_EQ(k::__kfifo_to_user(&f, uptr(page + 64), 100, &copied), 0);
	EXPECT_EQ(copied, 28u);
	k::u32 back[7];
	ASSERT_TRUE(board::user_peek(page + 64, back, sizeof(back)));
	EXPECT_EQ(memcmp(back, src, sizeof(back)), 0);

	// A fault in the first piece of a copy from user space.
	f.in = f.out = 0;
	EXPECT_EQ(k::__kfifo_from_user(&f, uptr(page + 0x1000 - 6), 16, &copied), -EFAULT);
	EXPECT_EQ(copied, 4u);
	EXPECT_EQ(f.in, 1u);
}

TEST_F(KfifoUser, RecordCopies)
{
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_alloc(&f, 256, 1, GFP_KERNEL), 0);
	std::vector<char> data(300, 'z');
	ASSERT_TRUE(board::user_poke(page, data.data(), data.size()));
	unsigned int copied = 0;
	EXPECT_EQ(k::__kfifo_from_user_r(&f, uptr(page), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_EQ(k::__kfifo_len_r(&f, 1), 255u);
	// No room: nothing written, no error.
	EXPECT_EQ(k::__kfifo_from_user_r(&f, uptr(page), 300, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(f.in, 256u);

	// To user: a fault consumes nothing, success consumes the whole record.
	EXPECT_EQ(k::__kfifo_to_user_r(&f, uptr(page + 0x1000 - 10), 100, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(f.out, 0u);
	EXPECT_EQ(k::__kfifo_to_user_r(&f, uptr(page + 0x800), 100, &copied, 1), 0);
	EXPECT_EQ(copied, 100u);
	EXPECT_EQ(f.in, f.out);
	EXPECT_EQ(k::__kfifo_to_user_r(&f, uptr(page + 0x800), 100, &copied, 1), 0);
	EXPECT_EQ(copied, 0u);

	// A fault from user memory leaves in unchanged.
	EXPECT_EQ(k::__kfifo_from_user_r(&f, uptr(page + 0x1000 - 10), 20, &copied, 1), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(f.in, 256u);
	k::__kfifo_free(&f);
}

TEST(Kfifo, ScatterGatherDescriptions)
{
	// The buffer sits in a page of the page allocator, as a DMA buffer must,
	// 8 bytes before a page boundary so that its pieces start in two pages.
	mmtest::Machine mc;
	k::page *pg = k::alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	ASSERT_NE(pg, nullptr);
	unsigned char *store = (unsigned char *)k::page_address(pg) + 4088;
	k::__kfifo f;
	ASSERT_EQ(k::__kfifo_init(&f, store, 32, 1), 0);
	f.in = f.out = 12;
	k::scatterlist sg[2];
	k::sg_init_table(sg, 2);
	// Free room from 12 wraps: two entries, the first in the second page.
	EXPECT_EQ(k::__kfifo_dma_in_prepare(&f, sg, 2, 26, 0x1000), 2u);
	EXPECT_EQ(k::sg_page(&sg[0]), pg + 1);
	EXPECT_EQ(sg[0].offset, 4u);
	EXPECT_EQ(k::sg_virt(&sg[0]), store + 12);
	EXPECT_EQ(sg[0].length, 20u);
	EXPECT_EQ(sg[0].dma_address, 0x100cu);
	EXPECT_EQ(k::sg_page(&sg[1]), pg);
	EXPECT_EQ(sg[1].offset, 4088u);
	EXPECT_EQ(sg[1].length, 6u);
	EXPECT_EQ(sg[1].dma_address, 0x1000u);
	EXPECT_TRUE(k::sg_is_last(&sg[1])); // flag bits kept
	f.in += 26;

	// One entry only: the piece up to the end.
	k::scatterlist one[2];
	k::sg_init_table(one, 2);
	EXPECT_EQ(k::__kfifo_dma_out_prepare(&f, one, 1, 26, k::DMA_MAPPING_ERROR), 1u);
	EXPECT_EQ(one[0].length, 20u);
	EXPECT_EQ(one[0].dma_address, 0u); // no mapping given
	EXPECT_EQ(one[1].length, 0u);
	EXPECT_EQ(f.in - f.out, 26u);

	// Records: the entry leaves room for the header, finish writes it.
	f.in = f.out = 0;
	k::scatterlist r[2];
	k::sg_init_table(r, 2);
	EXPECT_EQ(k::__kfifo_dma_in_prepare_r(&f, r, 2, 5, 2, 0x2000), 1u);
	EXPECT_EQ(k::sg_virt(&r[0]), store + 2);
	EXPECT_EQ(r[0].length, 5u);
	EXPECT_EQ(k::__kfifo_dma_in_prepare_r(&f, r, 2, 31, 2, 0x2000), 0u);
	memcpy(store + 2, "hello", 5);
	k::__kfifo_dma_in_finish_r(&f, 5, 2);
	EXPECT_EQ(f.in, 7u);
	EXPECT_EQ(k::__kfifo_dma_out_prepare_r(&f, r, 2, 5, 2, 0x2000), 1u);
	EXPECT_EQ(k::__kfifo_dma_out_prepare_r(&f, r, 2, 6, 2, 0x2000), 0u);
	char out[8] = {};
	EXPECT_EQ(k::__kfifo_out_r(&f, out, 8, 2), 5u);
	EXPECT_STREQ(out, "hello");
	k::__free_pages(pg, 1);
}

} // namespace
