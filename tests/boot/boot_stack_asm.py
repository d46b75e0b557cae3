"""call_with_stack and c_backtrace, run bare-metal on the emulator (see
baremetal.py)."""
import sys

import baremetal

if __name__ == '__main__':
    sys.exit(baremetal.run('stack_asm', ['call_with_stack', 'backtrace']))
