// Boot-time growth of the log buffer: the "log_buf_len" option and the copy
// of the static buffer's records into the larger one.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "board/board.h"
#include "morva/printk.h"
#include "morva/init.h"
#include "morva/memblock.h"
#include "asm/memory.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace k = kernel;

namespace {

int run_early_option(const char *name, const char *value)
{
	for (const k::obs_kernel_param *p = k::setup_table_begin(); p < k::setup_table_end(); p++) {
		if (p->early && strcmp(p->str, name) == 0) {
			static char buf[64];
			snprintf(buf, sizeof(buf), "%s", value);
			return p->setup_func(buf);
		}
	}
	return -1000;
}

std::string text_of(k::u64 seq, k::u64 *got)
{
	static char buf[1024];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	if (!k::prb_read_valid(k::prb, seq, &r))
		return "<none>";
	*got = info.seq;
	return std::string(buf, info.text_len);
}

TEST(LogBuf, OptionGrowsTheBufferAndKeepsRecords)
{
	board::machine m;
	k::memblock_add(0, 0x4000000);

	pr_info("before one\n");
	pr_err("before two\n");
	EXPECT_EQ(k::log_buf_len_get(), 131072u);

	// Values not larger than the current size change nothing.
	EXPECT_EQ(run_early_option("log_buf_len", "64K"), 0);
	k::setup_log_buf(1);
	EXPECT_EQ(k::prb, &k::printk_rb_static);

	EXPECT_EQ(run_early_option("log_buf_len", "300K"), 0);    // rounded up to 512 KiB
	k::setup_log_buf(1);
	EXPECT_NE(k::prb, &k::printk_rb_static);
	EXPECT_EQ(k::log_buf_len_get(), 512u * 1024);
	EXPECT_EQ(k::prb->text_ring.text_size_bits, 19u);
	EXPECT_EQ(k::prb->descriptor_ring.desc_count_bits, 14u);
	EXPECT_TRUE(k::memblock_is_reserved(k::virt_to_phys(k::log_buf_addr_get())));

	k::u64 seq;
	EXPECT_EQ(text_of(0, &seq), "before one");
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(text_of(1, &seq), "before two");
	// The resize reports itself in the new buffer.
	std::string all;
	for (k::u64 s = 0; s < k::prb_next_seq(k::prb); s++)
		all += text_of(s, &seq) + "\n";
	EXPECT_NE(all.find("printk: log_buf_len: 524288 bytes\n"), std::string::npos);
	EXPECT_NE(all.find("printk: early log buf free: "), std::string::npos);

	// A second call does nothing: the static buffer is no longer in use.
	EXPECT_EQ(run_early_option("log_buf_len", "1M"), 0);
	k::setup_log_buf(0);
	EXPECT_EQ(k::log_buf_len_get(), 512u * 1024);
	EXPECT_TRUE(k::printk_percpu_data_ready());
}

} // namespace
