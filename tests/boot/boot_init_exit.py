#!/usr/bin/env python3
"""An /init that calls exit(42): the end of init is the end of the system,
reported with the wait status of the exit."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib
from bootlib import line


def test(args):
    cpio = os.path.join(args.build, 'guest', 'initramfs-init_exit.cpio')
    with bootlib.boot(args, initramfs=cpio) as b:
        b.expect_in_order([
            line('Run /init as init process'),
            r'^guest: init exits with 42$',
            r'Kernel panic - not syncing: Attempted to kill init! exitcode=0x00002a00',
        ], timeout=60)


if __name__ == '__main__':
    bootlib.main(test, needs=['start_kernel', 'populate_rootfs', 'run_init_process',
                              'sys_write', 'sys_exit', 'do_exit'])
