// Stands in for the packet buffer header until packet buffers exist: the
// least of it that attribute construction needs.
#pragma once
#include "morva/types.h"
#include "morva/bug.h"

KERNEL_BEGIN

struct sk_buff {
	unsigned char *head;
	unsigned char *data;
	unsigned char *tail;
	unsigned char *end;
	unsigned int len;
	unsigned int data_len; // bytes in paged fragments
};

inline int skb_tailroom(const struct sk_buff *skb) { return skb->data_len ? 0 : (int)(skb->end - skb->tail); }
// Extends the data by len bytes at the tail; returns the old tail. Local to
// each user until the packet buffers land with the real one.
static inline void *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb->tail;
	BUG_ON(len > (unsigned int)(skb->end - skb->tail)); // the caller's size calculation was wrong
	skb->tail += len;
	skb->len += len;
	return tmp;
}

KERNEL_END
