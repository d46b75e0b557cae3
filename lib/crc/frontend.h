// Shared piece of the CRC front ends that route through the cryptographic API.
#pragma once
#include "morva/moduleparam.h"
#include "morva/sprintf.h"

namespace kernel::crc_frontend {

// The "transform" parameter's text while no accelerated implementation is
// in use; returns the character count.
inline int show_fallback(char *buffer) { return sprintf(buffer, "%s\n", "fallback"); }

} // namespace kernel::crc_frontend

// A read-only (0444) parameter "module.transform" with only a get operation.
#define CRC_TRANSFORM_PARAM(modname, show)                                                     \
	static const ::kernel::kernel_param_ops modname##_transform_ops = {0, nullptr, show, nullptr}; \
	static const ::kernel::kernel_param __param_##modname##_transform __used                   \
		__section(__PARAM_SECTION) __aligned(4) = {                                             \
			#modname ".transform", nullptr, &modname##_transform_ops, 0444, -1, 0, {nullptr}}
