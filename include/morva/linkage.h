// Symbol linkage of kernel code in the two builds.
//
// Kernel code is written between KERNEL_BEGIN and KERNEL_END. In the image
// that region is namespace kernel with C linkage, so every function and
// object keeps its plain name for the symbol table, kallsyms, the export
// table, modules and assembly. In the hosted build (MORVA_HOSTED) the same
// region is only namespace kernel: the names are mangled there and can never
// replace the host C library's memcpy, vsnprintf or sort in a test program,
// which calls kernel::vsnprintf and ::vsnprintf side by side.
//
// Templates and overloaded functions cannot have C linkage: put them between
// CXX_BEGIN and CXX_END inside the kernel region.
#pragma once

#ifdef MORVA_HOSTED
#define KERNEL_BEGIN namespace kernel {
#define KERNEL_END }
#else
#define KERNEL_BEGIN namespace kernel { extern "C" {
#define KERNEL_END } }
#endif

#define CXX_BEGIN extern "C++" {
#define CXX_END }

// Section placement for boot-time code and data.
#define __section(s) __attribute__((__section__(s)))
#define __init __section(".init.text") __attribute__((__cold__))
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __ro_after_init __section(".data..ro_after_init")
#define __used __attribute__((__used__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __packed __attribute__((__packed__))
#define __noreturn __attribute__((__noreturn__))
#define __weak __attribute__((__weak__))
#define __printf(a, b) __attribute__((__format__(printf, a, b)))
#undef __always_inline // the host C library defines an equivalent one
#define __always_inline inline __attribute__((__always_inline__))
#define __noinline __attribute__((__noinline__))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
