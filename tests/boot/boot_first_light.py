#!/usr/bin/env python3
"""First light: the boot CPU's report, the banner and the processor line
reach the serial console through the early console, found once from the
device tree's stdout-path (bare "earlycon") and once by name and address."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib
from bootlib import line, STAMP

# MPIDR[23:0] of the boot core: the emulated BCM2836 reports cluster 0xf.
BOOT_CPU = {'raspi2b': '0xf00', 'virt': '0x0'}
MIDR = {'raspi2b': '410fc075', 'virt': '414fc0f0'}
UART = {'raspi2b': '3f201000', 'virt': '9000000'}


def expect_first_light(b, machine):
    b.expect_in_order([
        line('Booting Morva on physical CPU %s' % BOOT_CPU[machine]),
        line('Morva version 6.12.119+qmt-vcz-v7l (', whole=False) + r'.*\) #1 SMP ',
        line('CPU: ARMv7 Processor [%s] revision %d (ARMv7), cr=' % (MIDR[machine], int(MIDR[machine][-1], 16)),
             whole=False) + '[0-9a-f]{8}$',
        # The early console says where it prints.
        '^' + STAMP + r"earlycon: pl11 at MMIO(?:32)? 0x0*%s \(options '[^']*'\)$" % UART[machine],
    ], timeout=30)


def test(args):
    with bootlib.boot(args, append='earlycon') as b:
        expect_first_light(b, args.machine)
    with bootlib.boot(args, append='earlycon=pl011,0x%s' % UART[args.machine]) as b:
        expect_first_light(b, args.machine)


if __name__ == '__main__':
    bootlib.main(test, needs=['start_kernel'])
