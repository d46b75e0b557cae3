// Checked user copies and the zero test of a user range.
#include "morva/uaccess.h"
#include "morva/string.h"

KERNEL_BEGIN

unsigned long _inline_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long res = n;
	// Callers never see stale kernel bytes: what is not copied is zeroed.
	if (user_range_ok(from, n)) {
		unsigned int ua = uaccess_save_and_enable();
		res = arm_copy_from_user(to, from, n);
		uaccess_restore(ua);
	}
	if (res)
		memset((char *)to + (n - res), 0, res);
	return res;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return _inline_copy_from_user(to, from, n);
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!user_range_ok(to, n))
		return n;
	return arm_copy_to_user(to, from, n);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!user_range_ok(to, n))
		return n;
	return arm_clear_user(to, n);
}

static int read_user_word(const void __user *p, u32 *w)
{
	unsigned int ua = uaccess_save_and_enable();
	int err = __get_user_4(p, USER_ADDR_LIMIT, w);
	uaccess_restore(ua);
	return err;
}

int check_zeroed_user(const void __user *from, size_t size)
{
	if (!size)
		return 1;
	unsigned long addr = (unsigned long)from;
	unsigned long align = addr & 3;
	size += align;
	addr -= align;
	if (size > USER_ADDR_END || addr > USER_ADDR_END - size)
		return -EFAULT;

	u32 val;
	if (read_user_word((const void __user *)addr, &val))
		return -EFAULT;
	// Little-endian: the bytes before the range are the low ones.
	val &= ~0u << (8 * align);
	while (size > 4) {
		if (val)
			return 0;
		addr += 4;
		size -= 4;
		if (read_user_word((const void __user *)addr, &val))
			return -EFAULT;
	}
	if (size < 4)
		val &= ~(~0u << (8 * size));
	return val == 0;
}

KERNEL_END
