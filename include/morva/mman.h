// The protection and flag words of mmap and its relatives, as user space
// passes them. (Not included by morva/mm.h: host programs that test the
// kernel see the host's spellings of the same names.)
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long MAP_SHARED = 0x01;
constexpr unsigned long MAP_PRIVATE = 0x02;
constexpr unsigned long MAP_SHARED_VALIDATE = 0x03;
constexpr unsigned long MAP_DROPPABLE = 0x08;
constexpr unsigned long MAP_TYPE = 0x0f;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_GROWSDOWN = 0x0100;
constexpr unsigned long MAP_DENYWRITE = 0x0800;
constexpr unsigned long MAP_EXECUTABLE = 0x1000;
constexpr unsigned long MAP_LOCKED = 0x2000;
constexpr unsigned long MAP_NORESERVE = 0x4000;
constexpr unsigned long MAP_POPULATE = 0x8000;
constexpr unsigned long MAP_NONBLOCK = 0x10000;
constexpr unsigned long MAP_STACK = 0x20000;
constexpr unsigned long MAP_HUGETLB = 0x40000;
constexpr unsigned long MAP_SYNC = 0x80000;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
constexpr unsigned long MAP_HUGE_MASK = 0x1ful << 26;
constexpr unsigned long LEGACY_MAP_MASK = MAP_SHARED | MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_DENYWRITE |
					  MAP_EXECUTABLE | MAP_GROWSDOWN | MAP_LOCKED |
					  MAP_NORESERVE | MAP_POPULATE | MAP_NONBLOCK | MAP_STACK | MAP_HUGETLB |
					  MAP_HUGE_MASK;
static_assert(LEGACY_MAP_MASK == 0x7c07f933);

KERNEL_END
