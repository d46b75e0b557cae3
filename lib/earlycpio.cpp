// newc cpio scan. The archive is untrusted: every size is checked against
// the bytes left before it is used, with integer arithmetic that cannot wrap
// past the buffer.
#include "morva/earlycpio.h"
#include "morva/string.h"
#include "morva/printk.h"
#include "morva/kern_levels.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
enum { C_MAGIC, C_INO, C_MODE, C_UID, C_GID, C_NLINK, C_MTIME, C_FILESIZE, C_MAJ, C_MIN, C_RMAJ, C_RMIN,
       C_NAMESIZE, C_CHKSUM, C_NFIELDS };
constexpr size_t CPIO_HEADER_LEN = 8 * C_NFIELDS - 2; // 110

uintptr_t align4(uintptr_t v) { return (v + 3) & ~(uintptr_t)3; }
} // namespace
CXX_END

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = {nullptr, 0, ""};
	const char *p = (const char *)data;
	size_t mypathsize = strlen(path);
	unsigned int ch[C_NFIELDS];

	while (len > CPIO_HEADER_LEN) {
		if (!*p) {
			// Headers are 4-byte aligned: skip padding.
			p += 4;
			len -= 4;
			continue;
		}
		int j = 6; // the magic is 6 characters, the other fields 8
		for (int i = 0; i < C_NFIELDS; i++) {
			unsigned int v = 0;
			while (j--) {
				unsigned char c = (unsigned char)*p++, x;
				v <<= 4;
				x = (unsigned char)(c - '0');
				if (x < 10) {
					v += x;
					continue;
				}
				x = (unsigned char)((c | 0x20) - 'a');
				if (x < 6) {
					v += x + 10u;
					continue;
				}
				return cd; // not hexadecimal
			}
			ch[i] = v;
			j = 8;
		}
		if (ch[C_MAGIC] - 0x070701u > 1)
			return cd;
		len -= CPIO_HEADER_LEN;

		uintptr_t start = (uintptr_t)p, end = start + len;
		if (ch[C_NAMESIZE] > len)
			return cd;
		uintptr_t dptr = align4(start + ch[C_NAMESIZE]);
		if (dptr > end || ch[C_FILESIZE] > end - dptr)
			return cd;
		uintptr_t nptr = align4(dptr + ch[C_FILESIZE]);
		if (nptr > end)
			return cd;

		if ((ch[C_MODE] & 0170000) == 0100000 && ch[C_NAMESIZE] >= mypathsize && !memcmp(p, path, mypathsize)) {
			if (nextoff)
				*nextoff = (long)(nptr - (uintptr_t)data);
			size_t rest = ch[C_NAMESIZE] - mypathsize;
			if (rest >= MAX_CPIO_FILE_NAME)
				_printk(KERN_WARNING "File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)ch[C_NAMESIZE], p,
					MAX_CPIO_FILE_NAME);
			// Bounded by the name field: the archive may lack the terminator.
			size_t n = rest < MAX_CPIO_FILE_NAME ? rest : MAX_CPIO_FILE_NAME - 1;
			memcpy(cd.name, p + mypathsize, n);
			cd.name[n] = '\0';
			cd.data = (void *)dptr;
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		len -= nptr - start;
		p = (const char *)nptr;
	}
	return cd;
}

KERNEL_END
