#!/usr/bin/env python3
"""Wrap a raw kernel image in the legacy 64-byte boot-image header.

The emulator's loader reads this header and places the image at its load
address (0x8000) and enters it there, with r0-r2 set as for a raw image.
Layout (big-endian): magic, header CRC32, time, data size, load address,
entry point, data CRC32, OS (5), architecture (2, ARM), type (2, kernel),
compression (0, none), 32-byte name.
"""
import struct, sys, zlib

def main():
    src, dst, addr = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    data = open(src, 'rb').read()
    name = b'Morva'.ljust(32, b'\0')
    def header(hcrc):
        return struct.pack('>IIIIIIIBBBB32s', 0x27051956, hcrc, 0, len(data), addr, addr,
                           zlib.crc32(data) & 0xffffffff, 5, 2, 2, 0, name)
    hdr = header(zlib.crc32(header(0)) & 0xffffffff)
    assert len(hdr) == 64
    with open(dst, 'wb') as f:
        f.write(hdr + data)

if __name__ == '__main__':
    main()
