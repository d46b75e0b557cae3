#!/usr/bin/env python3
"""Checks of the emulator harness: our device trees against the emulator's
own machine, the /chosen edits of qemu-run, the newc packer and the guest
programs. Run by CTest as `check_harness.py --build DIR`."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bootlib  # noqa: E402
from fdt import Fdt  # noqa: E402

TOP = bootlib.TOP
qemu_run = bootlib.qemu_run
BUILD = os.path.join(TOP, 'build')


def dtb(machine):
    return Fdt.load(os.path.join(BUILD, 'dts', qemu_run.MACHINES[machine]['dtb']))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def emulator_io_regions(machine):
    """name -> [(start, end)] of the emulator's I/O regions in CPU memory."""
    p = subprocess.run(['qemu-system-arm', '-M', machine, '-S', '-display', 'none',
                        '-monitor', 'stdio', '-serial', 'null'],
                       input='info mtree -f\nquit\n', stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=60)
    regions = {}
    view = None
    for l in p.stdout.splitlines():
        if l.startswith('FlatView'):
            view = []
        elif view is not None and l.strip().startswith('AS "memory"'):
            view.append('memory')
        m = re.match(r'\s+([0-9a-f]+)-([0-9a-f]+) \(prio [-0-9]+, i/o\): (\S+)', l)
        if m and view == ['memory']:
            regions.setdefault(m.group(3), []).append((int(m.group(1), 16), int(m.group(2), 16)))
    return regions


class DeviceTrees(unittest.TestCase):
    def test_stdout_path_is_the_pl011(self):
        for machine, uart in (('raspi2b', 0x3f201000), ('virt', 0x09000000)):
            t = dtb(machine)
            chosen = t.node('/chosen')
            path = chosen.string('stdout-path').split(':')[0]
            node = t.node(path)
            self.assertIsNotNone(node, '%s: stdout-path %s missing' % (machine, path))
            self.assertIn('arm,pl011', node.strings('compatible'))
            self.assertEqual(t.translate(node, t.regs(node)[0][0]), uart, machine)
            self.assertIn('console=ttyAMA0', chosen.string('bootargs'))

    def test_raspi_reserves_page0_and_keeps_firmware_memory_out(self):
        t = dtb('raspi2b')
        self.assertIn((0, 0x1000), t.reserved)
        self.assertEqual(t.regs(t.node('/memory@0')), [(0, 0x40000000)])
        usable = t.node('/chosen').cells('morva,usable-memory-range')
        self.assertEqual(usable, [0, 0x3c000000])

    def test_raspi_cpus_match_the_emulated_mpidr(self):
        t = dtb('raspi2b')
        cpus = [n for n in t.node('/cpus').children if n.string('device_type') == 'cpu']
        self.assertEqual([n.cells('reg')[0] for n in cpus], [0xf00, 0xf01, 0xf02, 0xf03])
        for n in [t.node('/cpus')] + cpus:
            self.assertEqual(n.string('enable-method'), 'brcm,bcm2836-smp')
        self.assertEqual(t.root.strings('compatible'), ['raspberrypi,2-model-b', 'brcm,bcm2836'])

    def test_interrupt_specifiers_fit_their_controllers(self):
        for machine in qemu_run.MACHINES:
            t = dtb(machine)
            for n in t.root.walk():
                if 'interrupts' not in n.props:
                    continue
                ctl = t.interrupt_parent(n)
                self.assertIsNotNone(ctl, '%s: %s has no interrupt parent' % (machine, n.path))
                self.assertIn('interrupt-controller', ctl.props, n.path)
                cells = ctl.cells('#interrupt-cells')[0]
                irqs = n.cells('interrupts')
                self.assertEqual(len(irqs) % cells, 0, n.path)
                compat = ctl.strings('compatible')
                for i in range(0, len(irqs), cells):
                    one = irqs[i:i + cells]
                    if 'brcm,bcm2836-armctrl-ic' in compat:
                        bank, bit = one
                        self.assertLess(bank, 3, n.path)
                        self.assertLess(bit, 8 if bank == 0 else 32, n.path)
                    elif 'brcm,bcm2836-l1-intc' in compat:
                        self.assertIn(one[0], (0, 1, 2, 3, 4, 8, 9), n.path)
                    elif 'arm,cortex-a15-gic' in compat:
                        self.assertIn(one[0], (0, 1), n.path)
                        self.assertLess(one[1], 988 if one[0] == 0 else 16, n.path)
            # Exactly one root controller: its own parent, or none.
            roots = [n for n in t.root.walk() if 'interrupt-controller' in n.props
                     and t.interrupt_parent(n) in (None, n)]
            self.assertEqual(len(roots), 1, machine)

    def test_raspi_addresses_match_the_emulator(self):
        regions = emulator_io_regions('raspi2b')
        t = dtb('raspi2b')
        expect = {
            'brcm,bcm2836-l1-intc': ['bcm2836-control'],
            'brcm,bcm2836-armctrl-ic': ['bcm2835-ic'],
            'brcm,bcm2835-system-timer': ['bcm2835-sys-timer'],
            'brcm,bcm2835-dma': ['bcm2835-dma'],
            'brcm,bcm2835-mbox': ['bcm2835-mbox'],
            'brcm,bcm2835-pm': ['bcm2835-powermgt'],
            'brcm,bcm2835-cprman': ['bcm2835-cprman'],
            'brcm,bcm2835-rng': ['bcm2835-rng'],
            'brcm,bcm2835-gpio': ['bcm2835_gpio'],
            'arm,pl011': ['pl011'],
            'brcm,bcm2835-sdhost': ['bcm2835-sdhost'],
            'brcm,bcm2835-aux': ['bcm2835-aux'],
            'brcm,bcm2835-aux-uart': ['bcm2835-aux'],
            'brcm,bcm2835-sdhci': ['sdhci'],
            'brcm,bcm2708-usb': ['dwc2-io', 'mphi'],
        }
        for compat, names in expect.items():
            nodes = t.compatible(compat)
            self.assertEqual(len(nodes), 1, compat)
            regs = t.regs(nodes[0])
            self.assertEqual(len(regs), len(names), compat)
            for (addr, _size), name in zip(regs, names):
                cpu = t.translate(nodes[0], addr)
                self.assertIn(name, regions, 'emulator has no %s' % name)
                self.assertTrue(any(s <= cpu <= e for s, e in regions[name]),
                                '%s: 0x%x not in the emulator\'s %s %s' % (compat, cpu, name,
                                                                         regions[name]))

    def test_virt_matches_the_emulator(self):
        tmp = tempfile.mkdtemp()
        try:
            path = os.path.join(tmp, 'virt.dtb')
            run(['qemu-system-arm', '-M', 'virt,dumpdtb=' + path, '-cpu', 'cortex-a15',
                 '-smp', '4', '-m', '1G', '-display', 'none'])
            theirs = Fdt.load(path)
        finally:
            shutil.rmtree(tmp)
        ours = dtb('virt')
        for compat in ('arm,cortex-a15-gic', 'arm,pl011'):
            a, b = ours.compatible(compat)[0], theirs.compatible(compat)[0]
            self.assertEqual([(ours.translate(a, x), s) for x, s in ours.regs(a)],
                             [(theirs.translate(b, x), s) for x, s in theirs.regs(b)], compat)
        for compat in ('arm,armv7-timer', 'arm,pl011'):
            a, b = ours.compatible(compat)[0].cells('interrupts'), theirs.compatible(compat)[0].cells('interrupts')
            self.assertEqual([a[i:i + 2] for i in range(0, len(a), 3)],
                             [b[i:i + 2] for i in range(0, len(b), 3)], compat)
        mem = ours.node('/memory@40000000')
        self.assertEqual(ours.regs(mem), [(0x40000000, 0x40000000)])


class QemuRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_chosen_gets_bootargs_and_initrd(self):
        src = os.path.join(BUILD, 'dts', 'bcm2836-rpi-2-b.dtb')
        before = read(src)
        path, args = qemu_run.prepare_dtb(BUILD, 'raspi2b', self.tmp, '  earlycon loglevel=8 ',
                                          (0x0c000000, 0x0c012345))
        self.assertEqual(args, 'console=ttyAMA0,115200 earlycon loglevel=8')
        chosen = Fdt.load(path).node('/chosen')
        self.assertEqual(chosen.string('bootargs'), args)
        self.assertEqual(chosen.cells('morva,initrd-start'), [0x0c000000])
        self.assertEqual(chosen.cells('morva,initrd-end'), [0x0c012345])
        self.assertEqual(read(src), before, 'the built DTB must stay as it is')
        path, args = qemu_run.prepare_dtb(BUILD, 'virt', self.tmp)
        chosen = Fdt.load(path).node('/chosen')
        self.assertEqual(args, 'console=ttyAMA0,115200')
        self.assertNotIn('morva,initrd-start', chosen.props)

    def test_command_line(self):
        cpio = os.path.join(self.tmp, 'x.cpio')
        with open(cpio, 'wb') as f:
            f.write(b'x' * 100)
        for machine, base in (('raspi2b', 0), ('virt', 0x40000000)):
            q = qemu_run.Qemu(BUILD, machine, 'quiet', cpio)
            try:
                cmd = q.command()
                self.assertIn('-no-reboot', cmd)
                self.assertEqual(cmd[cmd.index('-smp') + 1], '4')
                self.assertIn('loader,file=%s,addr=0x%x,force-raw=on' % (cpio, base + 0x0c000000), cmd)
                chosen = Fdt.load(cmd[cmd.index('-dtb') + 1]).node('/chosen')
                self.assertEqual(chosen.cells('morva,initrd-end'), [base + 0x0c000000 + 100])
                with open(cmd[cmd.index('-kernel') + 1], 'rb') as f:
                    image = f.read()
                magic, hcrc, _t, size, load, entry, dcrc = struct.unpack('>7I', image[:28])
                self.assertEqual((magic, load, entry, size), (0x27051956, base + 0x8000, base + 0x8000,
                                                              len(image) - 64))
                self.assertEqual(dcrc, zlib.crc32(image[64:]) & 0xffffffff)
            finally:
                q.stop()

    def test_timeout_kills_the_emulator(self):
        start = time.monotonic()
        r = run([sys.executable, os.path.join(TOP, 'scripts', 'qemu-run.py'), '--build', BUILD,
                 '--timeout', '2', '--log', os.path.join(self.tmp, 'log')], stdin=subprocess.DEVNULL,
                timeout=60)
        self.assertEqual(r.returncode, qemu_run.TIMEOUT_EXIT, r.stderr)
        self.assertIn('emulator killed', r.stderr)
        self.assertLess(time.monotonic() - start, 30)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, 'log')))

    def test_console_lines_are_matched_in_order(self):
        q = qemu_run.Qemu(BUILD)
        q.lines = ['one', 'two', 'three']
        q.partial = 'prompt # '
        q._eof = True
        self.assertIsNotNone(q.wait_for('^two$', 0))
        self.assertIsNone(q.wait_for('^one$', 0), 'a match never goes back')
        self.assertIsNone(q.wait_for('^two$', 0))
        self.assertIsNotNone(q.wait_for('^three$', 0), 'a miss does not move the cursor')
        self.assertIsNotNone(q.wait_for('# $', 0))
        self.assertIsNone(q.wait_for('# $', 0))


PROBE = r"""
	.syntax unified
	.arch_extension virt
	.globl _start
_start:	mov	r8, r2
	ldr	r4, =%(uart)s
	mov	r0, r8			@ DTB address from the loader
	bl	hex
	ldr	r0, [r8]		@ its magic
	bl	hex
	ldr	r0, =%(initrd)s		@ first word of the initramfs
	ldr	r0, [r0]
	bl	hex
	mov	r6, #0			@ echo console input until a '.'
3:	ldr	r0, [r4, #0x18]		@ FR: wait while RX FIFO empty
	tst	r0, #0x10
	bne	3b
	ldr	r0, [r4]
	and	r0, r0, #0xff
	cmp	r0, #'.'
	beq	4f
	cmp	r0, #'\r'
	moveq	r0, #'\n'
	str	r0, [r4]
	b	3b
4:
%(reset)s
1:	b	1b
hex:	mov	r5, #8
2:	mov	r0, r0, ror #28
	and	r1, r0, #15
	cmp	r1, #10
	addlt	r1, r1, #'0'
	addge	r1, r1, #'a' - 10
	str	r1, [r4]
	subs	r5, r5, #1
	bne	2b
	mov	r1, #'\n'
	str	r1, [r4]
	bx	lr
"""
RESET = {
    # Watchdog of the PM block: full reset after 10 ticks.
    'raspi2b': '\tldr r0, =0x3f100000\n\tldr r1, =0x5a00000a\n\tstr r1, [r0, #0x24]\n'
               '\tldr r1, =0x5a000020\n\tstr r1, [r0, #0x1c]\n',
    # PSCI SYSTEM_RESET.
    'virt': '\tldr r0, =0x84000009\n\thvc #0\n',
}


class EndToEnd(unittest.TestCase):
    """A stand-in image that reports what the loader handed it, then resets."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def fake_build(self, machine):
        m = qemu_run.MACHINES[machine]
        build = os.path.join(self.tmp, machine)
        os.makedirs(os.path.join(build, 'dts'))
        shutil.copy(os.path.join(BUILD, 'dts', m['dtb']), os.path.join(build, 'dts'))
        src = os.path.join(self.tmp, machine + '.S')
        with open(src, 'w') as f:
            f.write(PROBE % dict(uart='0x3f201000' if machine == 'raspi2b' else '0x09000000',
                                 initrd=hex(m['ram_base'] + qemu_run.INITRD_OFFSET),
                                 reset=RESET[machine]))
        elf = os.path.join(self.tmp, machine + '.elf')
        r = run(['arm-none-eabi-gcc', '-march=armv7-a', '-marm', '-nostdlib', '-Wl,-e,_start',
                 '-Wl,-Ttext=0x%x' % (m['ram_base'] + 0x8000), src, '-o', elf])
        self.assertEqual(r.returncode, 0, r.stderr)
        run(['arm-none-eabi-objcopy', '-O', 'binary', elf, os.path.join(build, 'Image')])
        run([sys.executable, os.path.join(TOP, 'scripts', 'mkbootimage.py'),
             os.path.join(build, 'Image'), os.path.join(build, 'uImage'), '0x8000'])
        return build

    def test_loader_hands_over_dtb_and_initramfs_and_reset_ends_the_run(self):
        cpio = os.path.join(self.tmp, 'x.cpio')
        with open(cpio, 'wb') as f:
            f.write(b'\x11\x22\x33\x44rest')
        for machine, dtb_at in (('raspi2b', 0x08000000), ('virt', 0x48000000)):
            build = self.fake_build(machine)
            log = os.path.join(self.tmp, machine + '.log')
            # The probe waits for a '.' on its console before it resets.
            r = run([sys.executable, os.path.join(TOP, 'scripts', 'qemu-run.py'), '--build', build,
                     '--machine', machine, '--initramfs', cpio, '--timeout', '30', '--log', log],
                    input='.', timeout=90)
            self.assertEqual(r.returncode, 0, machine + r.stderr)
            with open(log) as f:
                out = f.read().split()
            self.assertEqual(out, ['%08x' % dtb_at, 'edfe0dd0', '44332211'], machine)

    def test_bootlib_reports_the_console_on_a_miss(self):
        build = self.fake_build('raspi2b')
        args = argparse.Namespace(build=build, machine='raspi2b', verbose=False)
        with bootlib.boot(args) as b:
            b.expect('^08000000$', timeout=30)
            b.send('ping\r')
            b.expect('^ping$', timeout=30)
            b.send('.')
            with self.assertRaises(bootlib.BootFailure) as e:
                b.expect('^never$', timeout=5)
            self.assertIn('08000000', str(e.exception))
            self.assertIn('emulator stopped', str(e.exception))


class Initramfs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def pack(self, *entries):
        out = os.path.join(self.tmp, 'a.cpio')
        r = run([sys.executable, os.path.join(TOP, 'scripts', 'mkinitramfs.py'), '-o', out] + list(entries))
        return r, out

    def listing(self, archive):
        r = run(['cpio', '-itv', '-F', archive])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_entries_round_trip_through_cpio(self):
        src = os.path.join(self.tmp, 'prog')
        payload = bytes(range(256)) * 5 + b'odd'
        with open(src, 'wb') as f:
            f.write(payload)
        r, out = self.pack('nod /dev/console 0600 c 5 1', 'file /bin/prog %s 0755' % src,
                           'slink /init bin/prog 0777', 'dir /tmp 1777', 'dir /dev 0700')
        self.assertEqual(r.returncode, 0, r.stderr)
        lst = self.listing(out)
        self.assertRegex(lst, r'drwx------ .* dev\n')
        self.assertRegex(lst, r'crw------- .* 5,\s+1 .* dev/console\n')
        self.assertRegex(lst, r'-rwxr-xr-x .* %d .* bin/prog\n' % len(payload))
        self.assertRegex(lst, r'lrwxrwxrwx .* init -> bin/prog\n')
        self.assertRegex(lst, r'drwxrwxrwt .* tmp\n')
        # Parents come before their children.
        names = [l.split()[-1] for l in lst.splitlines() if '->' not in l]
        self.assertLess(names.index('bin'), names.index('bin/prog'))
        got = subprocess.run(['cpio', '-i', '--to-stdout', '-F', out, 'bin/prog'],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        self.assertEqual(got, payload)
        self.assertEqual(os.path.getsize(out) % 512, 0)

    def test_bad_entries_are_refused(self):
        for bad in (['nod /dev/x 0600 q 1 1'], ['file /init'], ['dir /a 0755', 'file /a /dev/null 0644'],
                    ['file /init %s 0755' % os.path.join(self.tmp, 'missing')]):
            r, out = self.pack(*bad)
            self.assertEqual(r.returncode, 1, bad)
            self.assertIn('mkinitramfs:', r.stderr)
            self.assertFalse(os.path.exists(out), bad)


class Guest(unittest.TestCase):
    def programs(self):
        g = os.path.join(BUILD, 'guest')
        progs = sorted(os.path.join(g, f) for f in os.listdir(g) if f.endswith('.elf'))
        self.assertTrue(progs, 'no guest programs built')
        return progs

    def test_programs_are_static_eabi_executables_at_0x10000(self):
        for p in self.programs():
            h = run(['arm-none-eabi-readelf', '-hl', p]).stdout
            self.assertIn('Version5 EABI', h, p)
            self.assertIn('EXEC (Executable file)', h, p)
            self.assertNotIn('INTERP', h, p)
            loads = re.findall(r'LOAD\s+0x[0-9a-f]+ (0x[0-9a-f]+)', h)
            self.assertEqual(int(loads[0], 16), 0x10000, p)
            entry = int(re.search(r'Entry point address:\s+(0x[0-9a-f]+)', h).group(1), 16)
            self.assertEqual(entry % 4, 0, p)
            self.assertEqual(run(['arm-none-eabi-nm', '-u', p]).stdout, '', p)
            sym = run(['arm-none-eabi-nm', p]).stdout
            self.assertRegex(sym, r'(?m) T _start$')

    def test_programs_leave_the_fpu_alone(self):
        for p in self.programs():
            d = run(['arm-none-eabi-objdump', '-d', p]).stdout
            fp = re.findall(r'\t(v[a-z0-9.]+|mcr|mrc|ldc|stc)\s+(p1[01],)?', d)
            fp = [x for x in fp if x[0].startswith('v') or x[1]]
            self.assertEqual(fp, [], p)

    def test_system_call_numbers(self):
        h = read(os.path.join(BUILD, 'guest', 'include', 'morva', 'unistd.h')).decode()
        nr = dict((m.group(1), int(m.group(2))) for m in re.finditer(r'#define __NR_(\w+) (\d+)\n', h))
        self.assertEqual(len(nr), 464 - 73 + 1)   # the table's entries, and __NR_syscalls
        self.assertEqual(len(set(v for k, v in nr.items() if k != 'syscalls')), 464 - 73)
        for name, n in (('restart_syscall', 0), ('exit', 1), ('write', 4), ('getpid', 20),
                        ('reboot', 88), ('exit_group', 248), ('openat', 322), ('syscalls', 464),
                        ('lsm_list_modules', 461)):
            self.assertEqual(nr[name], n, name)
        for gap in (7, 222, 463):
            self.assertNotIn(gap, [v for k, v in nr.items() if k != 'syscalls'])

    def test_initramfs_has_init_and_console(self):
        g = os.path.join(BUILD, 'guest')
        archive = os.path.join(g, 'initramfs-hello.cpio')
        lst = run(['cpio', '-itv', '-F', archive]).stdout
        self.assertRegex(lst, r'crw------- .* 5,\s+1 .* dev/console\n')
        init = subprocess.run(['cpio', '-i', '--to-stdout', '-F', archive, 'init'],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        self.assertEqual(init, read(os.path.join(g, 'hello.elf')))


if __name__ == '__main__':
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=BUILD)
    a, rest = ap.parse_known_args()
    BUILD = os.path.abspath(a.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
