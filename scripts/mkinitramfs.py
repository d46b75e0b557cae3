#!/usr/bin/env python3
"""Pack an initramfs as a newc ("070701") cpio archive, without root.

    mkinitramfs.py -o OUT [-l LISTFILE] [ENTRY ...]

Entries (one per line in a list file, or one per argument):
    dir   PATH MODE
    file  PATH SOURCE MODE
    nod   PATH MODE c|b MAJOR MINOR
    slink PATH TARGET MODE
Modes are octal. Parent directories that are not listed are added (0755).
Owners are 0:0 and times 0, so the same inputs give the same archive.
"""
import argparse
import os
import shlex
import stat
import sys


def header(ino, mode, size, nlink, name, rdev=(0, 0)):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    return b'070701' + b''.join(b'%08X' % f for f in fields)


def pad4(n):
    return b'\0' * ((4 - n % 4) % 4)


def parse(words):
    kind, path = words[0], '/' + words[1].strip('/')
    if kind == 'dir' and len(words) == 3:
        return dict(path=path, mode=stat.S_IFDIR | int(words[2], 8))
    if kind == 'file' and len(words) == 4:
        return dict(path=path, mode=stat.S_IFREG | int(words[3], 8), src=words[2])
    if kind == 'nod' and len(words) == 6 and words[3] in ('c', 'b'):
        t = stat.S_IFCHR if words[3] == 'c' else stat.S_IFBLK
        return dict(path=path, mode=t | int(words[2], 8), rdev=(int(words[4]), int(words[5])))
    if kind == 'slink' and len(words) == 4:
        return dict(path=path, mode=stat.S_IFLNK | int(words[3], 8), target=words[2])
    raise ValueError('bad entry: %s' % ' '.join(words))


def build(entries):
    seen = {}
    ordered = []
    for e in entries:
        parts = e['path'].strip('/').split('/')
        for i in range(1, len(parts)):
            d = '/' + '/'.join(parts[:i])
            if d not in seen:
                seen[d] = dict(path=d, mode=stat.S_IFDIR | 0o755)
                ordered.append(seen[d])
        if e['path'] in seen:
            if stat.S_ISDIR(seen[e['path']]['mode']) and stat.S_ISDIR(e['mode']):
                seen[e['path']].update(e)
                continue
            raise ValueError('%s listed twice' % e['path'])
        seen[e['path']] = e
        ordered.append(e)
    out = bytearray()
    for ino, e in enumerate(ordered, 1):
        name = e['path'].lstrip('/').encode()
        if 'src' in e:
            with open(e['src'], 'rb') as f:
                data = f.read()
        elif 'target' in e:
            data = e['target'].encode()
        else:
            data = b''
        nlink = 2 if stat.S_ISDIR(e['mode']) else 1
        h = header(ino, e['mode'], len(data), nlink, name, e.get('rdev', (0, 0)))
        out += h + name + b'\0' + pad4(len(h) + len(name) + 1)
        out += data + pad4(len(data))
    name = b'TRAILER!!!'
    h = header(0, 0, 0, 1, name)
    out += h + name + b'\0' + pad4(len(h) + len(name) + 1)
    out += b'\0' * ((512 - len(out) % 512) % 512)
    return bytes(out)


def main(argv=None):
    ap = argparse.ArgumentParser(description='Pack a newc initramfs.')
    ap.add_argument('-o', '--output', required=True)
    ap.add_argument('-l', '--list', action='append', default=[], help='file of entries')
    ap.add_argument('entries', nargs='*', help='entries, e.g. "dir /dev 0755"')
    a = ap.parse_args(argv)
    lines = []
    for lf in a.list:
        with open(lf) as f:
            lines += [l for l in f.read().splitlines() if l.strip() and not l.lstrip().startswith('#')]
    lines += a.entries
    try:
        data = build([parse(shlex.split(l)) for l in lines])
    except (ValueError, OSError) as e:
        sys.stderr.write('mkinitramfs: %s\n' % e)
        return 1
    tmp = a.output + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, a.output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
