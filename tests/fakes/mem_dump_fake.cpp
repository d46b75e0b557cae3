// See mem_dump_fake.h.
#include "fakes/mem_dump_fake.h"

namespace {
int calls;
}

namespace kernel {
void mem_dump_obj(void *object) { calls++; }
} // namespace kernel

namespace fakes {
int mem_dump_calls() { return calls; }
} // namespace fakes
