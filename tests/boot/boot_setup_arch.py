#!/usr/bin/env python3
"""The architecture set-up on the emulated board: the board record is chosen
from the device tree, the processor and caches are reported, early options
run (a bad one is reported and the pass goes on), the memory types and the
final page tables are set up (the early console keeps working across the
switch, and no mapping is refused), the zones are laid out, and start-up
stops where it is documented to stop."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib
from bootlib import line

CACHE = {'raspi2b': 'CPU: PIPT / VIPT nonaliasing data cache, VIPT aliasing instruction cache',
         'virt': 'CPU: PIPT / VIPT nonaliasing data cache, PIPT instruction cache'}
# With the default 240 MiB vmalloc area, low memory ends 768 MiB into RAM.
ZONES = {'raspi2b': '  HighMem  [mem 0x0000000030000000-0x000000003bffffff]',
         'virt': '  HighMem  [mem 0x0000000070000000-0x000000007fffffff]'}
MODEL = {'raspi2b': 'Raspberry Pi 2 Model B', 'virt': None}


def test(args):
    with bootlib.boot(args, append='earlycon loglevel=x cachepolicy=writeback') as b:
        pats = [line('CPU: div instructions available: patching division code'),
                line(CACHE[args.machine])]
        if MODEL[args.machine]:
            pats.append(line('OF: fdt: Machine model: %s' % MODEL[args.machine]))
        pats += [
            line("Malformed early option 'loglevel'"),
            line('Only cachepolicy=writealloc supported on ARMv6 and later'),
            line('Memory policy: Data cache writealloc'),
            line('Zone ranges:'),
            line(ZONES[args.machine]),
            line('Morva: start-up stops after setup_arch; the rest is not built yet'),
        ]
        b.expect_in_order(pats, timeout=30)
        if 'BUG:' in b.console():
            b.fail('a mapping was refused or misplaced')


if __name__ == '__main__':
    bootlib.main(test, needs=['start_kernel', 'setup_arch'])
