// Error sequences: a 32-bit word holding the last write-back error (bits
// 0-11), a seen flag (bit 12) and a change counter (bits 13-31), so that
// every opener of a file reports each new error once.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

typedef u32 errseq_t;

constexpr u32 ERRSEQ_ERRNO_MASK = 0xfff;
constexpr u32 ERRSEQ_SEEN = 1u << 12;
constexpr u32 ERRSEQ_CTR_INC = 1u << 13;

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);

KERNEL_END
