// Walking a list of records by their embedded link without forming a
// record pointer from the list head itself (records here are 8- or 64-byte
// aligned, the head is not inside one).
#pragma once
#include "morva/list.h"

KERNEL_BEGIN
CXX_BEGIN

template <typename T, size_t Off> struct entry_range {
	struct list_head *head;
	bool reverse = false;
	struct iter {
		struct list_head *p;
		bool reverse;
		T *operator*() const { return (T *)((char *)p - Off); }
		iter &operator++()
		{
			p = reverse ? p->prev : p->next;
			return *this;
		}
		bool operator!=(const iter &o) const { return p != o.p; }
	};
	iter begin() const { return {reverse ? head->prev : head->next, reverse}; }
	iter end() const { return {head, reverse}; }
};

CXX_END
KERNEL_END
