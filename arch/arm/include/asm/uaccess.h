// User-memory access on ARM: the range test, the fixed-size accessors and
// the raw block copiers. Every instruction that touches user memory has an
// exception-table entry whose fix-up turns a fault into an error result;
// the hosted build reaches the board's user address space model instead.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/errno.h"
#include "asm/domain.h"

#define USER_ADDR_END 0xbf000000UL
// The limit the fixed-size accessors are given: the last user address.
#define USER_ADDR_LIMIT (USER_ADDR_END - 1)

KERNEL_BEGIN

// True when [addr, addr + size) lies below USER_ADDR_END.
inline bool user_range_ok(const void __user *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;
	return size <= USER_ADDR_END && a <= USER_ADDR_END - size;
}

// Fixed-size accessors: 0, or -EFAULT when [addr, addr + N) passes limit,
// wraps or faults; a failed read stores 0. The 8-byte forms move the low
// word at addr and the high word at addr + 4. User access must be open.
int __get_user_1(const void __user *addr, unsigned long limit, u8 *val);
int __get_user_2(const void __user *addr, unsigned long limit, u16 *val);
int __get_user_4(const void __user *addr, unsigned long limit, u32 *val);
int __get_user_8(const void __user *addr, unsigned long limit, u64 *val);
int __put_user_1(void __user *addr, unsigned long limit, u8 val);
int __put_user_2(void __user *addr, unsigned long limit, u16 val);
int __put_user_4(void __user *addr, unsigned long limit, u32 val);
int __put_user_8(void __user *addr, unsigned long limit, u64 val);

// The fault-tolerant copiers and clearer (user access must be open). The
// copiers return the bytes not copied, possibly overstated by one 32-byte
// block; the clearer returns 0 or, on any fault, all n.
unsigned long __copy_from_user_std(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user_std(void __user *to, const void *from, unsigned long n);
unsigned long __clear_user_std(void __user *addr, unsigned long n);

// Raw entry points: no range test beyond masking a bad user pointer to 0.
unsigned long arm_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long arm_copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long arm_clear_user(void __user *addr, unsigned long n);

// One 4096-byte page between two page-aligned kernel addresses.
void copy_page(void *to, const void *from);

KERNEL_END

KERNEL_BEGIN
CXX_BEGIN

// get_user(x, ptr) / put_user(x, ptr): one value of the pointee's size, with
// the range test and user access opened around the access.
template <typename T> inline int __get_user_sized(T *out, const T __user *p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "get_user takes 1, 2, 4 or 8 bytes");
	unsigned int ua = uaccess_save_and_enable();
	int err;
	if constexpr (sizeof(T) == 1) {
		u8 v;
		err = __get_user_1(p, USER_ADDR_LIMIT, &v);
		__builtin_memcpy(out, &v, 1);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		err = __get_user_2(p, USER_ADDR_LIMIT, &v);
		__builtin_memcpy(out, &v, 2);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		err = __get_user_4(p, USER_ADDR_LIMIT, &v);
		__builtin_memcpy(out, &v, 4);
	} else {
		u64 v;
		err = __get_user_8(p, USER_ADDR_LIMIT, &v);
		__builtin_memcpy(out, &v, 8);
	}
	uaccess_restore(ua);
	return err;
}

template <typename T> inline int __put_user_sized(T val, T __user *p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "put_user takes 1, 2, 4 or 8 bytes");
	unsigned int ua = uaccess_save_and_enable();
	int err;
	if constexpr (sizeof(T) == 1) {
		u8 v;
		__builtin_memcpy(&v, &val, 1);
		err = __put_user_1(p, USER_ADDR_LIMIT, v);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		__builtin_memcpy(&v, &val, 2);
		err = __put_user_2(p, USER_ADDR_LIMIT, v);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		__builtin_memcpy(&v, &val, 4);
		err = __put_user_4(p, USER_ADDR_LIMIT, v);
	} else {
		u64 v;
		__builtin_memcpy(&v, &val, 8);
		err = __put_user_8(p, USER_ADDR_LIMIT, v);
	}
	uaccess_restore(ua);
	return err;
}

CXX_END
KERNEL_END

// x receives the value (0 on failure); the result is 0 or -EFAULT.
#define get_user(x, ptr)                                                                   \
	({                                                                                 \
		__typeof__(*(ptr)) __gu_val;                                               \
		int __gu_err = ::kernel::__get_user_sized(&__gu_val, (ptr));               \
		(x) = __gu_val;                                                            \
		__gu_err;                                                                  \
	})
#define put_user(x, ptr)                                                                   \
	({                                                                                 \
		__typeof__(*(ptr)) __pu_val = (x);                                         \
		::kernel::__put_user_sized(__pu_val, (ptr));                               \
	})
