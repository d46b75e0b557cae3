// Hosted forms of the user-access instructions: the board's user address
// space model stands in for the loads and stores and their exception-table
// fix-ups. As on the CPU, an access while the user-access window is shut
// (TTBR0 walks disabled) faults.
#include "asm/uaccess.h"
#include "asm/domain.h"
#include "morva/string.h"

KERNEL_BEGIN

// The board's user-memory model: bytes not copied.
unsigned long hosted_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long hosted_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long hosted_clear_user(void *to, unsigned long n);

static bool window_shut(void) { return read_ttbcr() & TTBCR_EPD0; }

// The copiers' pointer check: a pointer failing it is replaced by 0 on the
// CPU, which faults at once; here the copy simply does not start.
static bool user_ptr_ok(unsigned long p, unsigned long n)
{
	return p <= USER_ADDR_LIMIT && USER_ADDR_END - p >= n;
}

static int get_user_n(const void __user *addr, unsigned long limit, void *val, unsigned int size)
{
	unsigned long a = (unsigned long)addr;
	if (a > limit - (size - 1) || window_shut() ||
	    hosted_copy_from_user(val, addr, size)) {
		memset(val, 0, size);
		return -EFAULT;
	}
	return 0;
}

static int put_user_n(void __user *addr, unsigned long limit, const void *val, unsigned int size)
{
	unsigned long a = (unsigned long)addr;
	if (a > limit - (size - 1) || window_shut() || hosted_copy_to_user(addr, val, size))
		return -EFAULT;
	return 0;
}

int __get_user_1(const void __user *addr, unsigned long limit, u8 *val) { return get_user_n(addr, limit, val, 1); }
int __get_user_2(const void __user *addr, unsigned long limit, u16 *val) { return get_user_n(addr, limit, val, 2); }
int __get_user_4(const void __user *addr, unsigned long limit, u32 *val) { return get_user_n(addr, limit, val, 4); }

// Two word loads, as on the CPU: a fault on either word zeroes both.
int __get_user_8(const void __user *addr, unsigned long limit, u64 *val)
{
	unsigned long a = (unsigned long)addr;
	u32 w[2];
	if (a > limit - 7 || window_shut() ||
	    hosted_copy_from_user(&w[0], addr, 4) ||
	    hosted_copy_from_user(&w[1], (const void *)(a + 4), 4)) {
		*val = 0;
		return -EFAULT;
	}
	*val = (u64)w[1] << 32 | w[0];
	return 0;
}

int __put_user_1(void __user *addr, unsigned long limit, u8 val) { return put_user_n(addr, limit, &val, 1); }
int __put_user_2(void __user *addr, unsigned long limit, u16 val) { return put_user_n(addr, limit, &val, 2); }
int __put_user_4(void __user *addr, unsigned long limit, u32 val) { return put_user_n(addr, limit, &val, 4); }

int __put_user_8(void __user *addr, unsigned long limit, u64 val)
{
	unsigned long a = (unsigned long)addr;
	u32 lo = (u32)val, hi = (u32)(val >> 32);
	if (a > limit - 7 || window_shut() || hosted_copy_to_user(addr, &lo, 4) ||
	    hosted_copy_to_user((void *)(a + 4), &hi, 4))
		return -EFAULT;
	return 0;
}

unsigned long __copy_from_user_std(void *to, const void __user *from, unsigned long n)
{
	if (!n)
		return 0;
	if (!user_ptr_ok((unsigned long)from, n) || window_shut())
		return n;
	return hosted_copy_from_user(to, from, n);
}

unsigned long __copy_to_user_std(void __user *to, const void *from, unsigned long n)
{
	if (!n)
		return 0;
	if (!user_ptr_ok((unsigned long)to, n) || window_shut())
		return n;
	return hosted_copy_to_user(to, from, n);
}

unsigned long __clear_user_std(void __user *addr, unsigned long n)
{
	if (!n)
		return 0;
	if (window_shut() || hosted_clear_user(addr, n))
		return n;
	return 0;
}

void copy_page(void *to, const void *from) { memcpy(to, from, 4096); }

KERNEL_END
