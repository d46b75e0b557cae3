// The log as tests see it: the records of the real kernel log written since
// the last reset, each rebuilt as its message was given (level marker, text,
// and the newline when the message ended with one).
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/printk.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace {
std::vector<std::string> lines;
kernel::u64 first_seq;
} // namespace

namespace fakes {
const std::vector<std::string> &printk_lines()
{
	lines.clear();
	static char text[1024];
	kernel::printk_info info;
	kernel::prb_record r;
	kernel::prb_rec_init_rd(&r, &info, text, sizeof(text));
	for (kernel::u64 seq = first_seq; kernel::prb_read_valid(kernel::prb, seq, &r); seq = info.seq + 1) {
		std::string s = std::string(KERN_SOH) + char('0' + info.level);
		s.append(text, info.text_len < sizeof(text) ? info.text_len : sizeof(text));
		if (info.flags & kernel::LOG_NEWLINE)
			s += '\n';
		lines.push_back(s);
	}
	return lines;
}

void reset_printk() { first_seq = kernel::prb_next_reserve_seq(kernel::prb); }
} // namespace fakes
