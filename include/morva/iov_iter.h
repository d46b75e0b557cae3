// Folio queues as the I/O iterators walk them, and the iterator interface.
#pragma once
#include "morva/uio.h"

#define FOLIOQ_NR_SLOTS 31

KERNEL_BEGIN

struct folio;

// A segment of a chain of folios. A null folio ends the data; slot 31
// means past this record's last slot.
struct folio_queue {
	unsigned long vec_hdr;
	struct folio *folios[FOLIOQ_NR_SLOTS];
	u8 orders[FOLIOQ_NR_SLOTS];
	struct folio_queue *next;
	struct folio_queue *prev;
};

inline size_t folioq_folio_size(const struct folio_queue *q, unsigned slot) { return (size_t)4096 << q->orders[slot]; }

KERNEL_END
