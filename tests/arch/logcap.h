// Reading back what the kernel logged since a mark: each record as its
// message was given (level marker, text, line end if it had one).
#pragma once
#include <string>
#include <vector>
#include "morva/printk.h"
#include "morva/kern_levels.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace logcap {

inline kernel::u64 &mark_seq()
{
	static kernel::u64 seq;
	return seq;
}

inline void reset() { mark_seq() = kernel::prb_next_reserve_seq(kernel::prb); }

inline std::vector<std::string> lines()
{
	std::vector<std::string> out;
	static char text[1024];
	kernel::printk_info info;
	kernel::prb_record r;
	kernel::prb_rec_init_rd(&r, &info, text, sizeof(text));
	for (kernel::u64 seq = mark_seq(); kernel::prb_read_valid(kernel::prb, seq, &r); seq = info.seq + 1) {
		std::string s = std::string(KERN_SOH) + char('0' + info.level);
		s.append(text, info.text_len < sizeof(text) ? info.text_len : sizeof(text));
		if (info.flags & kernel::LOG_NEWLINE)
			s += '\n';
		out.push_back(s);
	}
	return out;
}

} // namespace logcap
