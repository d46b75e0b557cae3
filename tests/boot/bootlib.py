"""Helpers for the emulator boot tests (tests/boot/boot_*.py).

A test boots the real image with scripts/qemu-run.py's Qemu class, waits for
console lines and fails with the captured console when one does not come:

    import bootlib
    def test(args):
        with bootlib.boot(args, append='earlycon') as b:
            b.expect(bootlib.line('Booting Morva on physical CPU 0xf00'))
    bootlib.main(test, needs=['start_kernel'])

CTest runs each test as `python3 boot_x.py --build DIR`; exit 0 passes,
1 fails, SKIP (77) is reported as skipped.
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys
import traceback

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77

_spec = importlib.util.spec_from_file_location('qemu_run', os.path.join(TOP, 'scripts', 'qemu-run.py'))
qemu_run = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(qemu_run)

# Console lines may carry a printk time stamp in front.
STAMP = r'(?:\[\s*\d+\.\d+\] )?'


def line(text, whole=True):
    """Regex for a console line that is `text` (or starts with it)."""
    return '^' + STAMP + re.escape(text) + ('$' if whole else '')


class BootFailure(Exception):
    pass


class Skip(Exception):
    pass


class Boot:
    """A running boot; expect* raise BootFailure with the console on a miss."""

    def __init__(self, q, name):
        self.q = q
        self.name = name

    def __enter__(self):
        self.q.start()
        return self

    def __exit__(self, *exc):
        self.q.stop()

    def console(self):
        return self.q.console()

    def fail(self, why):
        err = self.q.stderr.strip()
        raise BootFailure('%s: %s\n--- console (%s, bootargs "%s") ---\n%s\n--- end of console ---%s'
                          % (self.name, why, self.q.machine, self.q.bootargs, self.q.console(),
                             '\nemulator: ' + err if err else ''))

    def expect(self, pattern, timeout=30):
        """Wait for a line matching `pattern` after the previous match."""
        mt = self.q.wait_for(pattern, timeout)
        if mt is None:
            rc = self.q.wait_exit(5) if self.q.console_closed() else None
            state = ('the emulator stopped (exit %s)' % rc if rc is not None
                     else 'timed out after %g s' % timeout)
            self.fail('expected a line matching %r; %s' % (pattern, state))
        return mt

    def send(self, text):
        """Type text on the guest's serial console."""
        self.q.send(text)

    def expect_in_order(self, patterns, timeout=30):
        """Each pattern on a later line than the one before; one time budget."""
        import time
        deadline = time.monotonic() + timeout
        return [self.expect(p, max(0.1, deadline - time.monotonic())) for p in patterns]

    def expect_exit(self, timeout=30, code=0):
        rc = self.q.wait_exit(timeout)
        if rc is None:
            self.fail('the emulator did not stop within %g s' % timeout)
        if code is not None and rc != code:
            self.fail('the emulator exited with %d, expected %d' % (rc, code))
        return rc


def parse_args(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=os.path.join(TOP, 'build'))
    ap.add_argument('--machine', default='raspi2b', choices=sorted(qemu_run.MACHINES))
    ap.add_argument('--verbose', action='store_true', help='echo the console')
    return ap.parse_args(argv)


_runs = {}


def boot(args, append='', initramfs=None, machine=None):
    """A Boot (use as a context manager); its console goes to build/boot-logs/."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    _runs[name] = _runs.get(name, 0) + 1
    log = os.path.join(os.path.abspath(args.build), 'boot-logs', '%s-%d.log' % (name, _runs[name]))
    q = qemu_run.Qemu(args.build, machine or args.machine, append, initramfs, log,
                      echo=getattr(args, 'verbose', False))
    return Boot(q, name)


def image_symbols(build):
    """Names in the image's symbol table."""
    image = os.path.join(build, 'vmmorva')
    if not os.path.exists(image):
        raise qemu_run.QemuError('no image %s (run make kernel)' % image)
    out = subprocess.run(['arm-none-eabi-nm', image], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return {l.split()[-1] for l in out.splitlines() if l.strip()}


def require_symbols(build, names):
    """Skip the test while the image lacks what it exercises."""
    missing = [n for n in names if n not in image_symbols(build)]
    if missing:
        raise Skip('the image has no %s yet' % ', '.join(missing))


def main(test, needs=(), argv=None):
    """Run test(args); exit 0 on success, 1 on failure, SKIP when skipped."""
    args = parse_args(argv)
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    try:
        require_symbols(args.build, needs)
        test(args)
    except Skip as e:
        print('SKIP %s: %s' % (name, e))
        sys.exit(SKIP)
    except BootFailure as e:
        print('FAIL %s' % e)
        sys.exit(1)
    except qemu_run.QemuError as e:
        print('FAIL %s: %s' % (name, e))
        sys.exit(1)
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print('PASS %s' % name)
    sys.exit(0)
