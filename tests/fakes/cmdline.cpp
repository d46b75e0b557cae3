// The boot command line until start-up code defines it (weak, so the real
// definition wins wherever it is linked in).
#include "morva/init.h"

namespace kernel {
__attribute__((weak)) char boot_command_line[COMMAND_LINE_SIZE];
} // namespace kernel
