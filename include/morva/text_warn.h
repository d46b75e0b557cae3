// Warning reports used by the text library. The report itself (banner,
// registers, call trace, taint) belongs to the warning machinery; the text
// library only needs its slow path and a per-site once-flag.
#pragma once
#include "morva/types.h"

#ifndef TAINT_WARN
#define TAINT_WARN 9
#endif

KERNEL_BEGIN

// Weak in the image until the warning machinery is linked in: the text
// library must link into images that do not carry it yet.
#ifdef MORVA_HOSTED
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...);
#define TEXT_WARN_AVAILABLE() true
#else
void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...) __weak;
#define TEXT_WARN_AVAILABLE() (&::kernel::warn_slowpath_fmt != nullptr)
#endif

KERNEL_END

// One-time warning: the flag is set before the report is issued, so a
// report that itself formats text (and hits the same site) cannot recurse.
#define TEXT_WARN_ONCE(flag, file, ...)                                        \
	do {                                                                   \
		if (!(flag)) {                                                 \
			(flag) = true;                                         \
			if (TEXT_WARN_AVAILABLE())                             \
				::kernel::warn_slowpath_fmt(file, __LINE__,    \
							    TAINT_WARN,        \
							    __VA_ARGS__);      \
		}                                                              \
	} while (0)
