// The audit system-call classes of this architecture (EABI numbers).
#include "morva/audit-classes.h"
#include "morva/init.h"

// Holds zero-ended-style lists of system-call numbers, each closed by AUDIT_END, and hands them to
// the audit core once at device init. Separately, a classifier maps the open and exec calls to
// small codes and gives 0 for the rest, whatever abi is passed.
KERNEL_BEGIN

constexpr unsigned int AUDIT_END = 0xffffffffu;

// Shared by the directory-write and write tables, so a number added here joins both classes.
#define DIR_WRITE_CALLS 38, 39, 40, 8, 9, 10, 83, 14, 323, 324, 328, 329, 330, 331, 382

const unsigned int audit_dir_write_class[] = {DIR_WRITE_CALLS, AUDIT_END};
const unsigned int audit_write_class[] = {DIR_WRITE_CALLS, 51, 87, 131, 92, 193, 93, 194, 282, 352, AUDIT_END};
const unsigned int audit_read_class[] = {85, 131, 232, 233, 234, 229, 230, 231, 332, AUDIT_END};
const unsigned int audit_chattr_class[] = {15, 94, 182, 16, 95, 226, 227, 228, 235, 236,
					  237, 325, 333, 452, 212, 207, 198, 9, 330, AUDIT_END};
const unsigned int audit_signal_class[] = {37, 268, 238, AUDIT_END};

#undef DIR_WRITE_CALLS

int audit_classify_arch(int arch) { return 0; }

int audit_classify_syscall(int abi, unsigned int syscall)
{
	switch (syscall) {
	case 5: // open
		return 2;
	case 322: // openat
		return 3;
	case 11:  // execve
	case 387: // execveat
		return 5;
	case 437: // openat2
		return 6;
	default:
		return 0;
	}
}

int audit_classes_init(void)
{
	// The function's own address is tested: where it is null, init succeeds with nothing
	// registered.
	if (!audit_register_class)
		return 0;
	audit_register_class(AUDIT_CLASS_WRITE, audit_write_class);
	audit_register_class(AUDIT_CLASS_READ, audit_read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE, audit_dir_write_class);
	audit_register_class(AUDIT_CLASS_CHATTR, audit_chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL, audit_signal_class);
	return 0;
}

device_initcall(audit_classes_init);

KERNEL_END
