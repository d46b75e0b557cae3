// UUID and GUID text parsing and random generation.
#include "morva/uuid.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/hexdump.h"
#include "morva/text_services.h"

namespace {
// Text offsets of the 16 hex pairs.
constexpr kernel::u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_parse_bytes(const char *uuid, kernel::u8 *b, const kernel::u8 ei[16])
{
	// Validation comes first, so hex_to_bin sees hex digits alone and b stays untouched on
	// -EINVAL. ei maps text order to storage order: with guid_index the leading text 00112233 is
	// stored as 33 22 11 00.
	if (!kernel::uuid_is_valid(uuid))
		return -EINVAL;
	for (int i = 0; i < 16; i++) {
		int hi = kernel::hex_to_bin((kernel::u8)uuid[si[i]]);
		int lo = kernel::hex_to_bin((kernel::u8)uuid[si[i] + 1]);
		b[ei[i]] = (kernel::u8)((hi << 4) | lo);
	}
	return 0;
}
} // namespace

KERNEL_BEGIN

const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

bool uuid_is_valid(const char *uuid)
{
	// A terminating null is neither a dash nor a hex digit, so a short string fails before
	// anything beyond it is read. Text after UUID_STRING_LEN characters is not examined.
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit((u8)uuid[i])) {
			return false;
		}
	}
	return true;
}

int uuid_parse(const char *uuid, uuid_t *u) { return uuid_parse_bytes(uuid, u->b, uuid_index); }
int guid_parse(const char *uuid, guid_t *u) { return uuid_parse_bytes(uuid, u->b, guid_index); }

void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0f) | 0x40; // version 4
	uuid[8] = (uuid[8] & 0x3f) | 0x80; // variant 10
}

void generate_random_guid(unsigned char guid[16])
{
	get_random_bytes(guid, 16);
	// A GUID stores its third field low byte first, so the version digit sits in byte 7, not 6.
	guid[7] = (guid[7] & 0x0f) | 0x40;
	guid[8] = (guid[8] & 0x3f) | 0x80;
}

void uuid_gen(uuid_t *u) { generate_random_uuid(u->b); }
void guid_gen(guid_t *u) { generate_random_guid(u->b); }

KERNEL_END
