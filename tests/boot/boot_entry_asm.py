"""The exception vectors, entry and exit paths, system calls, __switch_to
and the user helpers, run bare-metal on the emulator (see baremetal.py)."""
import sys

import baremetal

if __name__ == '__main__':
    sys.exit(baremetal.run('entry_asm',
                           ['arch/arm/kernel/entry-armv.S', 'arch/arm/kernel/entry-common.S',
                            'arch/arm/mm/abort-ev7.S', 'arch/arm/mm/cache-v7.S', 'call_with_stack'],
                           cpp=['arch/arm/kernel/vectors.cpp', 'arch/arm/kernel/process.cpp',
                                'arch/arm/kernel/irq.cpp', 'arch/arm/kernel/unwind.cpp', 'kernel/sys_ni.cpp',
                                'kernel/notifier.cpp']))
