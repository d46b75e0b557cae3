// Flags of a memory area (vm_flags). One list gives both the values and the
// names "%pGv" prints.
#pragma once
#include "morva/types.h"

// X(NAME, value, text), in the order the names are printed.
#define MORVA_VMA_FLAGS(X)                      \
	X(VM_READ, 0x00000001u, "read")          \
	X(VM_WRITE, 0x00000002u, "write")        \
	X(VM_EXEC, 0x00000004u, "exec")          \
	X(VM_SHARED, 0x00000008u, "shared")      \
	X(VM_MAYREAD, 0x00000010u, "mayread")    \
	X(VM_MAYWRITE, 0x00000020u, "maywrite")  \
	X(VM_MAYEXEC, 0x00000040u, "mayexec")    \
	X(VM_MAYSHARE, 0x00000080u, "mayshare")  \
	X(VM_GROWSDOWN, 0x00000100u, "growsdown") \
	X(VM_UFFD_MISSING, 0x00000200u, "uffd_missing") \
	X(VM_PFNMAP, 0x00000400u, "pfnmap")      \
	X(VM_UFFD_WP, 0x00001000u, "uffd_wp")    \
	X(VM_LOCKED, 0x00002000u, "locked")      \
	X(VM_IO, 0x00004000u, "io")              \
	X(VM_SEQ_READ, 0x00008000u, "seqread")   \
	X(VM_RAND_READ, 0x00010000u, "randread") \
	X(VM_DONTCOPY, 0x00020000u, "dontcopy")  \
	X(VM_DONTEXPAND, 0x00040000u, "dontexpand") \
	X(VM_LOCKONFAULT, 0x00080000u, "lockonfault") \
	X(VM_ACCOUNT, 0x00100000u, "account")    \
	X(VM_NORESERVE, 0x00200000u, "noreserve") \
	X(VM_HUGETLB, 0x00400000u, "hugetlb")    \
	X(VM_SYNC, 0x00800000u, "sync")          \
	X(VM_ARCH_1, 0x01000000u, "arch_1")      \
	X(VM_WIPEONFORK, 0x02000000u, "wipeonfork") \
	X(VM_DONTDUMP, 0x04000000u, "dontdump")  \
	X(VM_MIXEDMAP, 0x10000000u, "mixedmap")  \
	X(VM_HUGEPAGE, 0x20000000u, "hugepage")  \
	X(VM_NOHUGEPAGE, 0x40000000u, "nohugepage") \
	X(VM_MERGEABLE, 0x80000000u, "mergeable")

KERNEL_BEGIN

#define MORVA_VM_CONST(name, value, text) constexpr unsigned long name = value;
MORVA_VMA_FLAGS(MORVA_VM_CONST)
#undef MORVA_VM_CONST

KERNEL_END

KERNEL_BEGIN

// Areas that are never merged or locked; the locked pair; the access bits.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);
constexpr unsigned long VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT;
static_assert(VM_LOCKED_MASK == 0x82000);
constexpr unsigned long VM_NONE = 0;
// Heap and stack memory: readable, writable, may become executable.
constexpr unsigned long VM_DATA_DEFAULT_FLAGS = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
static_assert(VM_DATA_DEFAULT_FLAGS == 0x73);
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;
// Areas grown in place at their end rather than merged (mremap).
constexpr unsigned long VM_EXPAND_IN_PLACE = VM_PFNMAP | VM_DONTEXPAND | VM_MIXEDMAP;
static_assert(VM_EXPAND_IN_PLACE == 0x10040400);

// Mapping classes, tested in this order: exec, stack, data.
inline bool is_exec_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_EXEC | VM_GROWSDOWN)) == VM_EXEC; }
inline bool is_stack_mapping(unsigned long flags) { return flags & VM_GROWSDOWN; }
inline bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE; }

KERNEL_END
