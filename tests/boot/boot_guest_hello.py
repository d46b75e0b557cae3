#!/usr/bin/env python3
"""The first user program: /init from the initramfs runs as PID 1 with its
data and bss in place, writes to the console, gets -ENOSYS for a gap in the
system-call table, and its reboot(2) restart ends the emulator run."""
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib
from bootlib import line


def test(args):
    cpio = os.path.join(args.build, 'guest', 'initramfs-hello.cpio')
    with bootlib.boot(args, initramfs=cpio) as b:
        b.expect_in_order([
            line('Run /init as init process'),
            r'^guest: hello from user space, pid 1, argc 1, argv\[0\] /init$',
            r'^guest: env HOME=/$',
            r'^guest: env TERM=morva$',
            r'^guest: unused system call gives -38$',
        ], timeout=60)
        b.expect_exit(timeout=30, code=0)
        if 'FAIL' in b.console() or 'reboot returned' in b.console():
            b.fail('the guest reported a failure')


if __name__ == '__main__':
    bootlib.main(test, needs=['start_kernel', 'populate_rootfs', 'run_init_process',
                              'sys_write', 'sys_reboot', 'bcm2835_restart'])
