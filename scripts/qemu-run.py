#!/usr/bin/env python3
"""Boot the kernel in qemu-system-arm with our device tree.

    qemu-run.py [--build DIR] [--machine raspi2b|virt] [--append TEXT]
                [--initramfs FILE] [--timeout N] [--console] [--log FILE]

The emulator's own -append and -initrd write /chosen properties the kernel
does not read, so the harness edits a private copy of our DTB instead:
"bootargs" becomes the source's base arguments plus --append, and with an
initramfs "morva,initrd-start"/"morva,initrd-end" describe where the file
was loaded (a raw loader device at a fixed address).

Exit status: the emulator's own when it stops by itself (a guest reboot
ends it, -no-reboot), 124 when --timeout expired and it had to be killed.

The same code is imported by the boot tests (tests/boot/bootlib.py).
"""
import argparse
import codecs
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT_EXIT = 124

# Per machine: DTB name, RAM base and size, qemu options, kernel image.
MACHINES = {
    'raspi2b': dict(dtb='bcm2836-rpi-2-b.dtb', ram_base=0x00000000,
                    qemu=['-M', 'raspi2b', '-smp', '4']),
    'virt': dict(dtb='virt-a15.dtb', ram_base=0x40000000,
                 qemu=['-M', 'virt', '-cpu', 'cortex-a15', '-smp', '4', '-m', '1G']),
}
# The image runs at a 2 MiB-aligned base + 0x8000.
KERNEL_OFFSET = 0x8000
# The emulator puts the DTB at RAM base + 128 MiB; the initramfs goes above it.
INITRD_OFFSET = 0x0c000000


class QemuError(Exception):
    pass


def _run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise QemuError('%s failed: %s' % (' '.join(cmd), r.stderr.strip()))
    return r.stdout


def kernel_image(build, machine, workdir):
    """The boot image for a machine: the legacy-header image at base + 0x8000."""
    m = MACHINES[machine]
    if m['ram_base'] == 0:
        img = os.path.join(build, 'uImage')
        if not os.path.exists(img):
            raise QemuError('no kernel image %s (run make kernel)' % img)
        return img
    raw = os.path.join(build, 'Image')
    if not os.path.exists(raw):
        raise QemuError('no kernel image %s (run make kernel)' % raw)
    img = os.path.join(workdir, 'uImage-%s' % machine)
    subprocess.run([sys.executable, os.path.join(TOP, 'scripts', 'mkbootimage.py'),
                    raw, img, hex(m['ram_base'] + KERNEL_OFFSET)], check=True)
    return img


def prepare_dtb(build, machine, workdir, append='', initrd=None):
    """Copy our DTB and fill /chosen; returns (path, bootargs)."""
    src = os.path.join(build, 'dts', MACHINES[machine]['dtb'])
    if not os.path.exists(src):
        raise QemuError('no device tree %s (run make dtbs)' % src)
    dtb = os.path.join(workdir, MACHINES[machine]['dtb'])
    shutil.copyfile(src, dtb)
    try:
        base = _run(['fdtget', '-t', 's', dtb, '/chosen', 'bootargs']).rstrip('\n')
    except QemuError:
        base = ''
    bootargs = ' '.join(x for x in (base.strip(), (append or '').strip()) if x)
    _run(['fdtput', '-t', 's', dtb, '/chosen', 'bootargs', bootargs])
    if initrd:
        start, end = initrd
        _run(['fdtput', '-t', 'x', dtb, '/chosen', 'morva,initrd-start', '%x' % start])
        _run(['fdtput', '-t', 'x', dtb, '/chosen', 'morva,initrd-end', '%x' % end])
    return dtb, bootargs


class Qemu:
    """One emulator run with its serial console captured line by line."""

    def __init__(self, build=None, machine='raspi2b', append='', initramfs=None,
                 log=None, echo=False, interactive=False, extra=(), pass_stdin=False):
        if machine not in MACHINES:
            raise QemuError('unknown machine %s' % machine)
        self.build = os.path.abspath(build or os.path.join(TOP, 'build'))
        self.machine = machine
        self.append = append
        self.initramfs = initramfs
        self.log_path = log
        self.echo = echo
        self.interactive = interactive
        self.pass_stdin = pass_stdin or interactive
        self.extra = list(extra)
        self.proc = None
        self.lines = []        # complete console lines, CR/LF stripped
        self.partial = ''      # text after the last line end
        self.cursor = 0        # next line a wait may match
        self.bootargs = None
        self.stderr = ''
        self._err_reader = None
        self._cond = threading.Condition()
        self._eof = False
        self._log = None
        self._workdir = None
        self._reader = None

    # -- start and stop -------------------------------------------------
    def command(self):
        m = MACHINES[self.machine]
        qdir = os.path.join(self.build, 'qemu')
        os.makedirs(qdir, exist_ok=True)
        self._workdir = tempfile.mkdtemp(prefix='run-', dir=qdir)
        initrd = None
        if self.initramfs:
            size = os.path.getsize(self.initramfs)
            start = m['ram_base'] + INITRD_OFFSET
            initrd = (start, start + size)
        dtb, self.bootargs = prepare_dtb(self.build, self.machine, self._workdir,
                                         self.append, initrd)
        cmd = ['qemu-system-arm'] + m['qemu'] + [
            '-kernel', kernel_image(self.build, self.machine, self._workdir),
            '-dtb', dtb, '-display', 'none', '-monitor', 'none', '-no-reboot',
            '-chardev', 'stdio,id=con,signal=%s' % ('on' if self.interactive else 'off'),
            '-serial', 'chardev:con']
        if initrd:
            cmd += ['-device', 'loader,file=%s,addr=0x%x,force-raw=on'
                    % (os.path.abspath(self.initramfs), initrd[0])]
        return cmd + self.extra

    def start(self):
        cmd = self.command()
        if self.log_path:
            os.makedirs(os.path.dirname(os.path.abspath(self.log_path)), exist_ok=True)
            self._log = open(self.log_path, 'wb')
        # Unless our own input is passed on, keep the console's input side
        # for send().
        stdin = None if self.pass_stdin else subprocess.PIPE
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=None if self.interactive else subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = None
        if not self.interactive:
            self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self._err_reader.start()
        return self

    def _read_stderr(self):
        try:
            self.stderr = self.proc.stderr.read().decode('utf-8', 'replace')
        except (OSError, ValueError):
            pass

    def _read(self):
        fd = self.proc.stdout.fileno()
        decoder = codecs.getincrementaldecoder('utf-8')('replace')
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b''
            if self._log and data:
                self._log.write(data)
                self._log.flush()
            if self.echo and data:
                try:
                    os.write(sys.stdout.fileno(), data)
                except OSError:
                    self.echo = False   # our output went away; keep capturing
            with self._cond:
                if not data:
                    self._eof = True
                    self._cond.notify_all()
                    return
                text = self.partial + decoder.decode(data)
                parts = text.split('\n')
                self.partial = parts.pop()
                self.lines.extend(p.rstrip('\r') for p in parts)
                self._cond.notify_all()

    def send(self, text):
        """Type text on the serial console (not in interactive runs)."""
        if self.pass_stdin or not self.running():
            raise QemuError('cannot send to this console')
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def console_closed(self):
        """True once the emulator's console output has ended."""
        with self._cond:
            return self._eof

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=None):
        """Wait for the emulator to stop by itself; None on timeout."""
        try:
            rc = self.proc.wait(timeout=timeout if timeout else None)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(2)
        return rc

    def stop(self):
        """Kill the emulator (if still running) and release its files."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(2)
        if self.proc:
            if self._err_reader:
                self._err_reader.join(2)
            for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if f:
                    try:
                        f.close()
                    except OSError:
                        pass
        if self._log:
            self._log.close()
            self._log = None
        if self._workdir:
            shutil.rmtree(self._workdir, ignore_errors=True)
            self._workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- console --------------------------------------------------------
    def console(self):
        with self._cond:
            return '\n'.join(self.lines + ([self.partial] if self.partial else []))

    def wait_for(self, pattern, timeout):
        """Wait for a console line (at or after the cursor) matching the regex.

        Returns the match and moves the cursor past that line; returns None
        when the time runs out or the emulator stops first.
        """
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = self.cursor
            while True:
                for i in range(i, len(self.lines)):
                    mt = rx.search(self.lines[i])
                    if mt:
                        self.cursor = i + 1
                        return mt
                i = max(i, len(self.lines))
                # A prompt without a line end yet.
                if self.partial and self.cursor <= len(self.lines):
                    mt = rx.search(self.partial)
                    if mt:
                        self.cursor = len(self.lines) + 1
                        return mt
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    return None
                self._cond.wait(min(left, 0.5))


def main(argv=None):
    ap = argparse.ArgumentParser(description='Boot the kernel in the emulator.')
    ap.add_argument('--build', default=os.path.join(TOP, 'build'), help='build directory')
    ap.add_argument('--machine', default='raspi2b', choices=sorted(MACHINES))
    ap.add_argument('--timeout', type=float, default=0,
                    help='seconds before the emulator is killed (0: none)')
    ap.add_argument('--append', default='', help='extra kernel arguments')
    ap.add_argument('--initramfs', help='newc archive to load as the initial RAM disk')
    ap.add_argument('--console', action='store_true',
                    help='serial console on this terminal (keyboard input too)')
    ap.add_argument('--log', help='also write the serial console to FILE')
    ap.add_argument('--print-command', action='store_true',
                    help='print the emulator command line and exit')
    a = ap.parse_args(argv)
    interactive = a.console and sys.stdin.isatty()
    q = Qemu(a.build, a.machine, a.append, a.initramfs, a.log, echo=a.console,
             interactive=interactive, pass_stdin=True)
    try:
        if a.print_command:
            print(' '.join(q.command()))
            return 0
        q.start()
        rc = q.wait_exit(a.timeout)
        if rc is None:
            q.stop()
            sys.stderr.write('\nqemu-run: no exit after %g s, emulator killed\n' % a.timeout)
            return TIMEOUT_EXIT
        if rc != 0 and not interactive:
            sys.stderr.write(getattr(q, 'stderr', '') or '')
        return rc
    except KeyboardInterrupt:
        return 130
    except QemuError as e:
        sys.stderr.write('qemu-run: %s\n' % e)
        return 2
    finally:
        q.stop()


if __name__ == '__main__':
    sys.exit(main())
