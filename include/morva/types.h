// Fixed-width integer types and the basic kernel type names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include "morva/linkage.h"

// Gives the kernel one set of type names for a 32-bit build, where long-based types such as
// ssize_t are 4 bytes while file offsets, times and physical addresses stay 64-bit.
KERNEL_BEGIN

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t s8;
typedef std::int16_t s16;
typedef std::int32_t s32;
typedef std::int64_t s64;

// Plain aliases: the compiler does not notice a missing byte swap.
typedef u16 __le16;
typedef u16 __be16;
typedef u32 __le32;
typedef u32 __be32;
typedef u64 __le64;
typedef u64 __be64;
typedef u16 __sum16;
typedef u32 __wsum;

typedef std::size_t size_t;
typedef long ssize_t;
typedef long long loff_t;
typedef unsigned long uintptr_t;
typedef long intptr_t;
typedef u64 phys_addr_t;    // LPAE: physical addresses are 64-bit
typedef u64 dma_addr_t;
typedef u64 resource_size_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef unsigned short umode_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef u32 dev_t;
typedef long long time64_t;
typedef s64 ktime_t;
typedef unsigned long ulong;
typedef unsigned int uint;

typedef __builtin_va_list va_list;

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "kernel builds are 32-bit");
// With 4-byte alignment, a u32 followed by a u64 would take 12 bytes instead of 16, and record
// layouts would differ between the builds.
static_assert(alignof(u64) == 8, "64-bit fields align to 8 (ARM EABI; -malign-double on the host)");

KERNEL_END

#define BITS_PER_LONG 32
#define BITS_PER_LONG_LONG 64
