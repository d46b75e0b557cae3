// System-call classes of this architecture for the audit filter, and the
// classification of calls whose arguments the filter decodes.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

constexpr int AUDIT_CLASS_DIR_WRITE = 0;
constexpr int AUDIT_CLASS_CHATTR = 2;
constexpr int AUDIT_CLASS_READ = 4;
constexpr int AUDIT_CLASS_WRITE = 6;
constexpr int AUDIT_CLASS_SIGNAL = 8;

// Each table lists call numbers and ends with 0xffffffff.
extern const unsigned int audit_write_class[];
extern const unsigned int audit_read_class[];
extern const unsigned int audit_dir_write_class[];
extern const unsigned int audit_chattr_class[];
extern const unsigned int audit_signal_class[];

// The audit filter's class registry.
int audit_register_class(int cls, const unsigned int *list) __weak;

int audit_classify_arch(int arch);
// 2 open, 3 openat, 5 execve/execveat, 6 openat2, else 0.
int audit_classify_syscall(int abi, unsigned int syscall);
int audit_classes_init(void);

KERNEL_END
