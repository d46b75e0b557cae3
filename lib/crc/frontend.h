// Shared piece of the CRC front ends that route through the cryptographic API.
#pragma once
#include "morva/types.h"

namespace kernel::crc_frontend {

// The "transform" parameter's text while no accelerated implementation is
// in use: "fallback" and a newline; returns the character count.
inline int show_fallback(char *buffer)
{
	static constexpr char text[] = "fallback\n";
	for (size_t i = 0; i < sizeof(text); i++)
		buffer[i] = text[i];
	return (int)sizeof(text) - 1;
}

} // namespace kernel::crc_frontend
