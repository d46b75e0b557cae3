"""The ARM user-access and checksum assembly, run bare-metal on the emulator
against the portable checksum forms (see baremetal.py)."""
import sys

import baremetal

if __name__ == '__main__':
    sys.exit(baremetal.run('uaccess_asm',
                           ['csumpartial', 'csumpartialcopy', 'csumpartialcopyuser', 'csumipv6', 'copy_from_user',
                            'copy_to_user', 'clear_user', 'getuser', 'putuser', 'copy_page'],
                           cpp=['lib/checksum.cpp']))
