// Raw user-copy entry points. Each opens the user-access window around the
// fault-tolerant copier or clearer.
//
// Copies to user space and clears of 64 bytes or more are meant to go page
// by page with the destination pinned under its page-table lock and a plain
// memcpy. That path needs the process page tables and the address-space
// lock; until those exist every size takes the standard copier, which is
// always correct, only slower for large copies. The pinned clear must also
// not take the address-space lock in atomic context (it may sleep there):
// it then has to fall back to the plain fault-tolerant clear, as here.
#include "asm/uaccess.h"
#include "asm/domain.h"

KERNEL_BEGIN

unsigned long arm_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned int ua = uaccess_save_and_enable();
	unsigned long left = __copy_from_user_std(to, from, n);
	uaccess_restore(ua);
	return left;
}

unsigned long arm_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	unsigned int ua = uaccess_save_and_enable();
	unsigned long left = __copy_to_user_std(to, from, n);
	uaccess_restore(ua);
	return left;
}

unsigned long arm_clear_user(void __user *addr, unsigned long n)
{
	unsigned int ua = uaccess_save_and_enable();
	unsigned long left = __clear_user_std(addr, n);
	uaccess_restore(ua);
	return left;
}

KERNEL_END
