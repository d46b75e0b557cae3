// Kernel-mode use of the VFP/NEON register file.
//
// kernel_neon_begin() and kernel_neon_end() bracket kernel code that uses VFP
// or NEON registers, which includes the Debian armhf builds of zlib, zstd and
// liblzma (their integer code moves data through d-registers). Between the
// two calls the caller must not sleep.
//
// KERNEL_MODE_NEON says whether this build can run such code: both do, with
// the pair of the VFP support code (arch/arm/vfp/vfpmodule.cpp; the hosted
// build's unit is the board's register file, the library code itself runs
// on the host's FPU).
#pragma once
#include "morva/linkage.h"
#include "morva/guard.h"

#define KERNEL_MODE_NEON 1
KERNEL_BEGIN
void kernel_neon_begin(void);
void kernel_neon_end(void);
KERNEL_END

#ifdef __cplusplus
namespace kernel {
// Scoped form: claims the unit for the lifetime of the guard.
struct neon_policy {
	using lock_type = void;
	using state = no_state;
	static state lock(void *) { kernel_neon_begin(); return {}; }
	static void unlock(void *, state) { kernel_neon_end(); }
};
using neon_guard = guard<neon_policy>;
} // namespace kernel
#endif
