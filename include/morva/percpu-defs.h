// Per-CPU variables and the accessors that reach one CPU's copy.
//
// A per-CPU variable is defined once in the static per-CPU section
// (DEFINE_PER_CPU); at boot every possible CPU gets its own copy of that
// section (setup_per_cpu_areas) and CPU c's copy of a variable lies at the
// variable's address plus __per_cpu_offset[c]. Per-CPU pointers returned by
// alloc_percpu work the same way: they are addresses in the space of the
// static section and are never dereferenced as they are.
//
// Until setup_per_cpu_areas has run every offset is 0, so early code on the
// boot CPU uses the section itself.
//
// Accessors:
//   per_cpu_ptr(p, cpu), per_cpu(var, cpu)      a given CPU's copy
//   this_cpu_ptr(p), raw_cpu_ptr(p)              the running CPU's copy
//   this_cpu_read/write/add/sub/inc/dec/..._return/xchg/cmpxchg/and/or
//       one operation on the running CPU's copy, safe against interrupts
//       on this CPU (the kernel is not preemptible, so that is enough);
//   raw_cpu_* and __this_cpu_*: the same without masking interrupts, for
//       callers that already run with interrupts off or own the data.
//
// Hosted build: the section is the host section "morva_percpu" and the CPU
// number comes from the hosted board. The test support code lays the per-CPU
// areas out on host memory for all board CPUs before a program's first test
// (pcpu_hosted_setup in morva/percpu.h); the accessors are the image's.
#pragma once
#include "morva/types.h"
#include "morva/smp.h"
#include "morva/compiler.h"
#include "morva/cpumask.h"
#include "asm/irqflags.h"

#ifdef MORVA_HOSTED
// Host sections named like C identifiers get __start_/__stop_ symbols.
#define PER_CPU_BASE_SECTION "morva_percpu"
#define PER_CPU_SUBSECTION(sec) PER_CPU_BASE_SECTION
extern "C" char __start_morva_percpu[], __stop_morva_percpu[];
#define __per_cpu_start __start_morva_percpu
#define __per_cpu_end __stop_morva_percpu
#define __per_cpu_load __start_morva_percpu
#else
#define PER_CPU_BASE_SECTION ".data..percpu"
#define PER_CPU_SUBSECTION(sec) PER_CPU_BASE_SECTION sec
KERNEL_BEGIN
// Laid out by the linker script; the initial contents live at the start.
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
KERNEL_END
#endif

#define PER_CPU_SHARED_ALIGNED_SECTION "..shared_aligned"
#define PER_CPU_ALIGNED_SECTION "..shared_aligned"
#define PER_CPU_FIRST_SECTION "..first"

#define __PCPU_ATTRS(sec) __attribute__((__section__(PER_CPU_SUBSECTION(sec))))

#define DECLARE_PER_CPU_SECTION(type, name, sec) extern __typeof__(type) name
#define DEFINE_PER_CPU_SECTION(type, name, sec) __PCPU_ATTRS(sec) __typeof__(type) name

#define DECLARE_PER_CPU(type, name) DECLARE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DECLARE_PER_CPU_FIRST(type, name) DECLARE_PER_CPU_SECTION(type, name, PER_CPU_FIRST_SECTION)
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, PER_CPU_FIRST_SECTION)
#define DECLARE_PER_CPU_SHARED_ALIGNED(type, name)                                                \
	DECLARE_PER_CPU_SECTION(type, name, PER_CPU_SHARED_ALIGNED_SECTION) __aligned(64)
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name)                                                 \
	DEFINE_PER_CPU_SECTION(type, name, PER_CPU_SHARED_ALIGNED_SECTION) __aligned(64)
#define DECLARE_PER_CPU_ALIGNED(type, name) DECLARE_PER_CPU_SECTION(type, name, PER_CPU_ALIGNED_SECTION) __aligned(64)
#define DEFINE_PER_CPU_ALIGNED(type, name) DEFINE_PER_CPU_SECTION(type, name, PER_CPU_ALIGNED_SECTION) __aligned(64)
#define DECLARE_PER_CPU_PAGE_ALIGNED(type, name) DECLARE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")

KERNEL_BEGIN

// CPU c's copy of a per-CPU address lies at the address + this entry.
extern unsigned long __per_cpu_offset[NR_CPUS];

inline unsigned long per_cpu_offset(unsigned int cpu) { return __per_cpu_offset[cpu]; }
#ifdef MORVA_HOSTED
inline unsigned long __my_cpu_offset_read(void) { return per_cpu_offset((unsigned int)raw_smp_processor_id()); }
#else
// The running CPU's offset lives in the privileged thread-ID register.
inline unsigned long __my_cpu_offset_read(void)
{
	unsigned long off;
	asm("mrc p15, 0, %0, c13, c0, 4" : "=r"(off) : : "memory");
	return off;
}
#endif
// Setting it: set_my_cpu_offset (asm/cputype.h).

CXX_BEGIN

template <typename T> __always_inline T *pcpu_offset_ptr(T *p, unsigned long off)
{
	return (T *)((unsigned long)p + off);
}


template <typename T> __always_inline T *raw_cpu_ptr_of(T *p) { return pcpu_offset_ptr(p, __my_cpu_offset_read()); }

template <typename T> __always_inline T pcpu_raw_read(T *p) { return READ_ONCE(*raw_cpu_ptr_of(p)); }
template <typename T, typename V> __always_inline void pcpu_raw_write(T *p, V v) { WRITE_ONCE(*raw_cpu_ptr_of(p), (T)v); }
template <typename T, typename V> __always_inline T pcpu_raw_add_return(T *p, V v)
{
	T *q = raw_cpu_ptr_of(p);
	T n = (T)(*q + v);
	*q = n;
	return n;
}
template <typename T, typename V> __always_inline T pcpu_raw_sub_return(T *p, V v)
{
	T *q = raw_cpu_ptr_of(p);
	T n = (T)(*q - v);
	*q = n;
	return n;
}
template <typename T, typename V> __always_inline void pcpu_raw_and(T *p, V v)
{
	T *q = raw_cpu_ptr_of(p);
	*q = (T)(*q & v);
}
template <typename T, typename V> __always_inline void pcpu_raw_or(T *p, V v)
{
	T *q = raw_cpu_ptr_of(p);
	*q = (T)(*q | v);
}
template <typename T, typename V> __always_inline T pcpu_raw_xchg(T *p, V v)
{
	T *q = raw_cpu_ptr_of(p);
	T old = *q;
	*q = (T)v;
	return old;
}
template <typename T, typename O, typename V> __always_inline T pcpu_raw_cmpxchg(T *p, O o, V v)
{
	T *q = raw_cpu_ptr_of(p);
	T old = *q;
	if (old == (T)o)
		*q = (T)v;
	return old;
}

// Values wider than a word are two accesses: keep interrupts out between them.
template <typename T> __always_inline T pcpu_irq_read(T *p)
{
	if constexpr (sizeof(T) > sizeof(long)) {
		irq_guard g;
		return pcpu_raw_read(p);
	} else {
		return pcpu_raw_read(p);
	}
}
template <typename T, typename V> __always_inline void pcpu_irq_write(T *p, V v)
{
	if constexpr (sizeof(T) > sizeof(long)) {
		irq_guard g;
		pcpu_raw_write(p, v);
	} else {
		pcpu_raw_write(p, v);
	}
}
template <typename T, typename V> __always_inline T pcpu_irq_sub_return(T *p, V v)
{
	irq_guard g;
	return pcpu_raw_sub_return(p, v);
}
template <typename T, typename V> __always_inline T pcpu_irq_add_return(T *p, V v)
{
	irq_guard g;
	return pcpu_raw_add_return(p, v);
}
template <typename T, typename V> __always_inline void pcpu_irq_and(T *p, V v)
{
	irq_guard g;
	pcpu_raw_and(p, v);
}
template <typename T, typename V> __always_inline void pcpu_irq_or(T *p, V v)
{
	irq_guard g;
	pcpu_raw_or(p, v);
}
template <typename T, typename V> __always_inline T pcpu_irq_xchg(T *p, V v)
{
	irq_guard g;
	return pcpu_raw_xchg(p, v);
}
template <typename T, typename O, typename V> __always_inline T pcpu_irq_cmpxchg(T *p, O o, V v)
{
	irq_guard g;
	return pcpu_raw_cmpxchg(p, o, v);
}

CXX_END
KERNEL_END

#define per_cpu_ptr(ptr, cpu) ::kernel::pcpu_offset_ptr((ptr), ::kernel::per_cpu_offset((unsigned int)(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
#define raw_cpu_ptr(ptr) ::kernel::raw_cpu_ptr_of(ptr)
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)
#define __this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

#define raw_cpu_read(pcp) ::kernel::pcpu_raw_read(&(pcp))
#define raw_cpu_write(pcp, val) ::kernel::pcpu_raw_write(&(pcp), (val))
#define raw_cpu_add(pcp, val) ((void)::kernel::pcpu_raw_add_return(&(pcp), (val)))
#define raw_cpu_sub(pcp, val) ((void)::kernel::pcpu_raw_sub_return(&(pcp), (val)))
#define raw_cpu_inc(pcp) raw_cpu_add(pcp, 1)
#define raw_cpu_dec(pcp) raw_cpu_sub(pcp, 1)
#define raw_cpu_add_return(pcp, val) ::kernel::pcpu_raw_add_return(&(pcp), (val))
#define raw_cpu_sub_return(pcp, val) ::kernel::pcpu_raw_sub_return(&(pcp), (val))
#define raw_cpu_inc_return(pcp) raw_cpu_add_return(pcp, 1)
#define raw_cpu_dec_return(pcp) raw_cpu_sub_return(pcp, 1)
#define raw_cpu_and(pcp, val) ::kernel::pcpu_raw_and(&(pcp), (val))
#define raw_cpu_or(pcp, val) ::kernel::pcpu_raw_or(&(pcp), (val))
#define raw_cpu_xchg(pcp, val) ::kernel::pcpu_raw_xchg(&(pcp), (val))
#define raw_cpu_cmpxchg(pcp, oval, nval) ::kernel::pcpu_raw_cmpxchg(&(pcp), (oval), (nval))

#define __this_cpu_read(pcp) raw_cpu_read(pcp)
#define __this_cpu_write(pcp, val) raw_cpu_write(pcp, val)
#define __this_cpu_add(pcp, val) raw_cpu_add(pcp, val)
#define __this_cpu_sub(pcp, val) raw_cpu_sub(pcp, val)
#define __this_cpu_inc(pcp) raw_cpu_inc(pcp)
#define __this_cpu_dec(pcp) raw_cpu_dec(pcp)
#define __this_cpu_add_return(pcp, val) raw_cpu_add_return(pcp, val)
#define __this_cpu_sub_return(pcp, val) raw_cpu_sub_return(pcp, val)
#define __this_cpu_inc_return(pcp) raw_cpu_inc_return(pcp)
#define __this_cpu_dec_return(pcp) raw_cpu_dec_return(pcp)
#define __this_cpu_and(pcp, val) raw_cpu_and(pcp, val)
#define __this_cpu_or(pcp, val) raw_cpu_or(pcp, val)
#define __this_cpu_xchg(pcp, val) raw_cpu_xchg(pcp, val)
#define __this_cpu_cmpxchg(pcp, oval, nval) raw_cpu_cmpxchg(pcp, oval, nval)

#define this_cpu_read(pcp) ::kernel::pcpu_irq_read(&(pcp))
#define this_cpu_write(pcp, val) ::kernel::pcpu_irq_write(&(pcp), (val))
#define this_cpu_add(pcp, val) ((void)::kernel::pcpu_irq_add_return(&(pcp), (val)))
#define this_cpu_sub(pcp, val) ((void)::kernel::pcpu_irq_sub_return(&(pcp), (val)))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, val) ::kernel::pcpu_irq_add_return(&(pcp), (val))
#define this_cpu_sub_return(pcp, val) ::kernel::pcpu_irq_sub_return(&(pcp), (val))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_dec_return(pcp) this_cpu_sub_return(pcp, 1)
#define this_cpu_and(pcp, val) ::kernel::pcpu_irq_and(&(pcp), (val))
#define this_cpu_or(pcp, val) ::kernel::pcpu_irq_or(&(pcp), (val))
#define this_cpu_xchg(pcp, val) ::kernel::pcpu_irq_xchg(&(pcp), (val))
#define this_cpu_cmpxchg(pcp, oval, nval) ::kernel::pcpu_irq_cmpxchg(&(pcp), (oval), (nval))
