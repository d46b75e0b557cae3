// UUIDs and GUIDs: 16 bytes, 36-character text form.
#pragma once
#include "morva/types.h"
#include "morva/string.h"

// Fixed-size binary identifiers with parsing, generation and whole-value helpers. UUIDs and GUIDs
// have separate struct types, so the compiler rejects passing one for the other.
#define UUID_SIZE 16
// 32 hexadecimal digits plus 4 hyphens; the terminator is not counted, so a string buffer needs 37
// bytes.
#define UUID_STRING_LEN 36

KERNEL_BEGIN

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

extern const u8 uuid_index[16];
extern const u8 guid_index[16];

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);

inline bool uuid_equal(const uuid_t *a, const uuid_t *b) { return memcmp(a, b, sizeof(uuid_t)) == 0; }
inline bool guid_equal(const guid_t *a, const guid_t *b) { return memcmp(a, b, sizeof(guid_t)) == 0; }
inline void uuid_copy(uuid_t *dst, const uuid_t *src) { memcpy(dst, src, sizeof(uuid_t)); }
inline void guid_copy(guid_t *dst, const guid_t *src) { memcpy(dst, src, sizeof(guid_t)); }
inline bool uuid_is_null(const uuid_t *u)
{
	// memchr_inv finds the first byte that differs from 0, so nullptr means all 16 bytes are zero.
	return memchr_inv(u, 0, sizeof(uuid_t)) == nullptr;
}
inline bool guid_is_null(const guid_t *g)
{
	return memchr_inv(g, 0, sizeof(guid_t)) == nullptr;
}

KERNEL_END
