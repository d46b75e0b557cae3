// Kernel-mode use of the VFP/NEON register file.
//
// kernel_neon_begin() and kernel_neon_end() bracket kernel code that uses VFP
// or NEON registers, which includes the Debian armhf builds of zlib, zstd and
// liblzma (their integer code moves data through d-registers). Between the
// two calls the caller must not sleep.
//
// KERNEL_MODE_NEON says whether this build can run such code. The hosted
// build runs on the host's FPU, which needs no claiming. The image gets the
// pair with VFP support; until then KERNEL_MODE_NEON is 0 there and callers
// take their documented "unavailable" path instead of calling the library.
#pragma once
#include "morva/linkage.h"
#include "morva/guard.h"

#ifdef MORVA_HOSTED
#define KERNEL_MODE_NEON 1
KERNEL_BEGIN
inline void kernel_neon_begin(void) {}
inline void kernel_neon_end(void) {}
KERNEL_END
#else
#ifndef KERNEL_MODE_NEON
#define KERNEL_MODE_NEON 0
#endif
KERNEL_BEGIN
void kernel_neon_begin(void);
void kernel_neon_end(void);
KERNEL_END
#endif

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
