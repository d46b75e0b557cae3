// Netlink attributes: type-length-value records, policies that describe
// which attributes a message may carry, and their validation, lookup and
// construction.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/netlink.h"

// Defines the header of an attribute, the policy entries that describe what an attribute may
// carry, and the inline arithmetic for walking and sizing attributes. A walk tests nla_ok before
// it reads an attribute, then steps with nla_next, which also lowers the count of bytes left. The
// length in a header covers header and payload but not the padding, while steps between attributes
// are rounded up to four bytes.
#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
// The two top bits of nla_type are flags, which leaves 0x3fff for the number: 0x8005 is type 5
// with the nested flag set.
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER) & 0xffff)
#define NLA_ALIGNTO 4
// Rounding by mask works because NLA_ALIGNTO is a power of two: 5 becomes 8, and 8 stays 8.
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN 4

#define NLA_STRICT_TRAILING 0x01u
#define NLA_STRICT_MAXTYPE 0x02u
#define NLA_STRICT_UNSPEC 0x04u
#define NLA_STRICT_LENGTHS 0x08u
#define NLA_STRICT_NESTED 0x10u
// The union of the five bits above; a new strictness bit has to be added here as well.
#define NLA_STRICT_ALL 0x1fu

#define NLA_MAX_DEPTH 10

KERNEL_BEGIN

struct sk_buff;

struct nlattr {
	u16 nla_len;
	u16 nla_type;
};
static_assert(sizeof(struct nlattr) == 4, "attribute header");

enum : u8 {
	// Zero, so a policy entry left out of an initialiser has this kind.
	NLA_KIND_ANY,
	NLA_KIND_U8,
	NLA_KIND_U16,
	NLA_KIND_U32,
	NLA_KIND_U64,
	NLA_KIND_STRING,
	NLA_KIND_FLAG,
	NLA_KIND_U64_LOOSE,
	NLA_KIND_NESTED,
	NLA_KIND_NESTED_ARRAY,
	NLA_KIND_NUL_STRING,
	NLA_KIND_BINARY,
	NLA_KIND_S8,
	NLA_KIND_S16,
	NLA_KIND_S32,
	NLA_KIND_S64,
	NLA_KIND_BITFIELD32,
	NLA_KIND_REJECT,
	NLA_KIND_BE16,
	NLA_KIND_BE32,
	NLA_KIND_SINT,
	NLA_KIND_UINT,
	__NLA_KIND_MAX,
};
#define NLA_KIND_MAX (__NLA_KIND_MAX - 1)

enum : u8 {
	NLA_CHECK_NONE,
	NLA_CHECK_RANGE,
	NLA_CHECK_RANGE_WARN_LONG,
	NLA_CHECK_MIN,
	NLA_CHECK_MAX,
	NLA_CHECK_MASK,
	NLA_CHECK_RANGE_PTR,
	NLA_CHECK_FUNCTION,
};

struct nla_range_u64 {
	u64 min, max;
};
struct nla_range_s64 {
	s64 min, max;
};
struct nla_bits32 {
	u32 value;
	u32 selector;
};

struct nla_policy {
	u8 type;
	u8 validation_type;
	u16 len;
	union {
		// The members share storage, so only the one that fits type and validation_type may be
		// read. The inline min and max are 16 bits wide; bounds outside -32768 to 32767 need one
		// of the range records, reached by pointer.
		u16 strict_start_type;
		struct {
			s16 min, max;
		};
		u32 mask;
		u32 bitfield32_valid;
		const char *reject_message;
		const struct nla_policy *nested_policy;
		const struct nla_range_u64 *range;
		const struct nla_range_s64 *range_signed;
		int (*validate)(const struct nlattr *attr, struct netlink_ext_ack *extack);
	};
};
// One byte, one byte, two bytes and a four-byte union; this holds only where pointers are 32 bits
// wide.
static_assert(sizeof(struct nla_policy) == 8, "policy entry");

// Goes negative for an nla_len below 4, so nla_ok has to pass first.
inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
// For a payload of 5 the attribute takes 9 bytes and its padded size is 12, so 3 bytes of padding
// follow.
inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	// The first test makes sure the header itself can be read. Its cast to int matters: remaining
	// may be negative, and an unsigned comparison would take it for a huge count.
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
// Steps over the padding too, so remaining can fall below zero: a last attribute of length 5 with
// 5 bytes left subtracts 8 and leaves -3, which nla_ok rejects. Call it only after nla_ok, since
// an nla_len of 0 would not advance.
inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

// Validation.
int __nla_validate_parse(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
			 unsigned int validate, struct netlink_ext_ack *extack, struct nlattr **tb, unsigned int depth);
int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
		unsigned int validate, struct netlink_ext_ack *extack);
int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
		   unsigned int validate, struct netlink_ext_ack *extack);
int nla_policy_len(const struct nla_policy *p, int n);
void nla_get_range_unsigned(const struct nla_policy *pt, struct nla_range_u64 *range);
void nla_get_range_signed(const struct nla_policy *pt, struct nla_range_s64 *range);

// Lookup and copying.
struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype);
ssize_t nla_strscpy(char *dst, const struct nlattr *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct nlattr *src, int count);
char *nla_strdup(const struct nlattr *nla, gfp_t flags);
int nla_strcmp(const struct nlattr *nla, const char *str);
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);

// Construction.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *__nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
struct nlattr *nla_reserve_64bit(struct sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
int nla_put_64bit(struct sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
int nla_append(struct sk_buff *skb, int attrlen, const void *data);

// Command name of a task (the scheduler's), for the rate-limited complaints.
struct task_struct;
char *__get_task_comm(char *to, size_t len, struct task_struct *tsk);

KERNEL_END
