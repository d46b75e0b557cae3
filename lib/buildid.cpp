// Build-ID notes from memory. Sizes come from the note headers and are
// checked against the buffer before anything is read.
#include "morva/buildid.h"
#include "morva/errno.h"
#include "morva/string.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr u32 NT_GNU_BUILD_ID = 3;

struct note_hdr {
	u32 n_namesz, n_descsz, n_type;
};

u32 align4(u32 v) { return (v + 3) & ~3u; }

int parse_notes(const unsigned char *buf, u32 size, unsigned char *build_id, u32 *id_size)
{
	u32 off = 0;
	while (size - off > 16) { // a header and a 4-byte name
		struct note_hdr h;
		memcpy(&h, buf + off, sizeof(h));
		u32 name = align4(h.n_namesz), desc = align4(h.n_descsz);
		if (name < h.n_namesz || desc < h.n_descsz)
			return -EINVAL;
		u64 next = (u64)off + sizeof(h) + name + desc;
		if (next > size)
			return -EINVAL;
		if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && !memcmp(buf + off + 12, "GNU", 4) &&
		    h.n_descsz > 0 && h.n_descsz <= BUILD_ID_SIZE_MAX) {
			memcpy(build_id, buf + off + 12 + name, h.n_descsz);
			memset(build_id + h.n_descsz, 0, BUILD_ID_SIZE_MAX - h.n_descsz);
			if (id_size)
				*id_size = h.n_descsz;
			return 0;
		}
		off = (u32)next;
	}
	return -EINVAL;
}

} // namespace
CXX_END

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
	return parse_notes((const unsigned char *)buf, buf_size, build_id, nullptr);
}

KERNEL_END
