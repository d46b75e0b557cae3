// One-time warnings of the text library.
#pragma once
#include "morva/panic.h"

// The flag is set before the report is issued, so a report that itself
// formats text (and hits the same site) cannot recurse.
#define TEXT_WARN_ONCE(flag, file, ...)                                                 \
	do {                                                                            \
		if (!(flag)) {                                                          \
			(flag) = true;                                                  \
			::kernel::warn_slowpath_fmt(file, __LINE__, TAINT_WARN, __VA_ARGS__); \
		}                                                                       \
	} while (0)
