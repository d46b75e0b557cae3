// The head shared by every record on a CPU's cross-CPU call queue: function
// calls, interrupt-context work and the scheduler's remote wake-ups.
#pragma once
#include "morva/types.h"
#include "morva/llist.h"

KERNEL_BEGIN

// Same layout as an llist_node followed by the flags word: the queue links
// records through the first word.
struct __call_single_node {
	struct __call_single_node *next;
	unsigned int u_flags;
};

constexpr unsigned int CSD_FLAG_LOCK = 0x01; // the record is in use
constexpr unsigned int CSD_TYPE_ASYNC = 0x00;
constexpr unsigned int CSD_TYPE_SYNC = 0x10; // a caller waits
constexpr unsigned int CSD_TYPE_IRQ_WORK = 0x20;
constexpr unsigned int CSD_TYPE_TTWU = 0x30; // a task's remote wake-up
constexpr unsigned int CSD_FLAG_TYPE_MASK = 0xf0;
static_assert((CSD_TYPE_SYNC | CSD_TYPE_IRQ_WORK | CSD_TYPE_TTWU) == 0x30 && CSD_FLAG_TYPE_MASK == 0xf0);

inline struct llist_node *csd_llist(struct __call_single_node *n) { return reinterpret_cast<struct llist_node *>(n); }
inline struct __call_single_node *llist_csd(struct llist_node *n)
{
	return reinterpret_cast<struct __call_single_node *>(n);
}
static_assert(sizeof(struct llist_node) == sizeof(struct __call_single_node *));

KERNEL_END
