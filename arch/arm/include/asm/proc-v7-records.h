// The ARMv7 processor records in search order (first match wins):
// name, Main ID value, mask, set-up entry, processor table, hwcap, cache table.
#pragma once

#define V7_HWCAP 0x8097     // swp half thumb fastmult edsp tls
#define KRAIT_HWCAP 0x78097 // adds bits 16-18: vfpv4 idiva idivt

#define V7_PROC_RECORDS(X) \
	X(__v7_cr7mp_proc_info, 0x410FC170, 0xFF0FFFF0, __v7_cr7mp_setup, v7_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_cr8mp_proc_info, 0x410FC180, 0xFF0FFFF0, __v7_cr8mp_setup, v7_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_ca7mp_proc_info, 0x410FC070, 0xFF0FFFF0, __v7_ca7mp_setup, v7_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_ca12mp_proc_info, 0x410FC0D0, 0xFF0FFFF0, __v7_ca12mp_setup, v7_bpiall_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_ca15mp_proc_info, 0x410FC0F0, 0xFF0FFFF0, __v7_ca15mp_setup, ca15_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_b15mp_proc_info, 0x420F00F0, 0xFF0FFFF0, __v7_b15mp_setup, ca15_processor_functions, V7_HWCAP, b15_cache_fns) \
	X(__v7_ca17mp_proc_info, 0x410FC0E0, 0xFF0FFFF0, __v7_ca17mp_setup, v7_bpiall_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_ca73_proc_info, 0x410FD090, 0xFF0FFFF0, __v7_setup, v7_bpiall_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__v7_ca75_proc_info, 0x410FD0A0, 0xFF0FFFF0, __v7_setup, v7_bpiall_processor_functions, V7_HWCAP, v7_cache_fns) \
	X(__krait_proc_info, 0x510F0400, 0xFF0FFC00, __v7_setup, v7_processor_functions, KRAIT_HWCAP, v7_cache_fns) \
	X(__v7_proc_info, 0x000F0000, 0x000F0000, __v7_setup, v7_processor_functions, V7_HWCAP, v7_cache_fns)

#define V7_MM_MMUFLAGS 0x71D // block, attribute index 7, inner shareable, access flag
#define V7_IO_MMUFLAGS 0x401 // block, attribute index 0, access flag

#ifndef __ASSEMBLY__
// The assembly takes the plain numbers; they are these named bits.
#include "asm/procinfo.h"
#include "asm/pgtable.h"
static_assert(V7_HWCAP == (HWCAP_SWP | HWCAP_HALF | HWCAP_THUMB | HWCAP_FAST_MULT | HWCAP_EDSP | HWCAP_TLS));
static_assert(KRAIT_HWCAP == (V7_HWCAP | HWCAP_VFPv4 | HWCAP_IDIVA | HWCAP_IDIVT));
static_assert(V7_MM_MMUFLAGS == (::kernel::PMD_TYPE_SECT | (7ULL << 2) | ::kernel::PMD_SECT_S | ::kernel::PMD_SECT_AF));
static_assert(V7_IO_MMUFLAGS == (::kernel::PMD_TYPE_SECT | ::kernel::PMD_SECT_AF));
#endif
