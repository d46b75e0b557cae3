"""Bare-metal runs of the kernel's ARM assembly on the emulator.

A test program in tests/arch/NAME (start.S, main.cpp, and link.ld or a
link.ld.S that is run through the preprocessor with the kernel's include
paths) is built with the image's toolchain and flags together with the real
assembly files (and any kernel C++ it needs), linked with unused sections
dropped, run on `-M virt` with semihosting, and must print "ALL OK". Exits
77 (skipped) without the tools.
"""
import argparse
import os
import shutil
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77
FLAGS = ['-march=armv7-a', '-marm', '-mfloat-abi=hard', '-mfpu=vfpv3-d16', '-mgeneral-regs-only', '-O2',
         '-ffreestanding', '-nostdlib', '-fno-exceptions', '-fno-rtti', '-ffunction-sections', '-fdata-sections',
         '-I' + os.path.join(TOP, 'include'),
         '-I' + os.path.join(TOP, 'arch/arm/include'), '-D__MORVA__', '-D__KERNEL__']


def run(name, asm, cpp=()):
    """name: the program's directory under tests/arch; asm: assembly files,
    a bare name for arch/arm/lib/NAME.S or a path from the top of the tree;
    cpp: further kernel C++ files to link."""
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=os.path.join(TOP, 'build'))
    args = ap.parse_args()
    for tool in ('arm-none-eabi-gcc', 'arm-none-eabi-g++', 'arm-none-eabi-ld', 'qemu-system-arm'):
        if not shutil.which(tool):
            print('missing ' + tool)
            return SKIP
    tag = name.replace('_', '-')
    out = os.path.join(args.build, tag)
    os.makedirs(out, exist_ok=True)
    src = os.path.join(TOP, 'tests/arch', name)
    objs = []

    def cc(tool, path, extra):
        obj = os.path.join(out, os.path.basename(path) + '.o')
        subprocess.run([tool] + FLAGS + extra + ['-c', path, '-o', obj], check=True)
        objs.append(obj)

    cc('arm-none-eabi-gcc', os.path.join(src, 'start.S'), ['-D__ASSEMBLY__'])
    cc('arm-none-eabi-g++', os.path.join(src, 'main.cpp'), ['-std=gnu++20'])
    for c in cpp:
        cc('arm-none-eabi-g++', os.path.join(TOP, c), ['-std=gnu++20'])
    for a in asm:
        path = os.path.join(TOP, a) if '/' in a else os.path.join(TOP, 'arch/arm/lib', a + '.S')
        cc('arm-none-eabi-gcc', path, ['-D__ASSEMBLY__'])
    script = os.path.join(src, 'link.ld')
    if not os.path.exists(script):
        script = os.path.join(out, 'link.ld')
        subprocess.run(['arm-none-eabi-gcc', '-E', '-P', '-x', 'c', '-D__ASSEMBLY__'] + FLAGS[-4:] +
                       [os.path.join(src, 'link.ld.S'), '-o', script], check=True)
    elf = os.path.join(out, tag + '.elf')
    subprocess.run(['arm-none-eabi-ld', '--gc-sections', '-T', script] + objs + ['-o', elf], check=True)
    try:
        r = subprocess.run(['qemu-system-arm', '-M', 'virt', '-cpu', 'cortex-a15', '-nographic', '-semihosting',
                            '-monitor', 'none', '-serial', 'none', '-kernel', elf],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, text=True)
        text = r.stdout
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b'').decode(errors='replace') + '\n(timed out)'
    print(text)
    return 0 if 'ALL OK' in text else 1
