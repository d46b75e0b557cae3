// Fake random generator: a fixed, repeatable byte stream.
#include "fakes/fakes.h"
#include "morva/text_services.h"

namespace {
unsigned int state = 0x12345678;
}

namespace kernel {
void get_random_bytes(void *buf, size_t len)
{
	unsigned char *p = static_cast<unsigned char *>(buf);
	for (size_t i = 0; i < len; i++) {
		state = state * 1103515245u + 12345u;
		p[i] = (unsigned char)(state >> 16);
	}
}
} // namespace kernel
