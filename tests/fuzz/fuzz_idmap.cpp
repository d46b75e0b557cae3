// The id-map text parser (uid_map, gid_map, projid_map writes) and the
// file-capability attribute decoders on arbitrary bytes: no crash, no
// undefined behaviour, and a written map translates every id it accepted.
#include <cstdint>
#include <cstring>
#include <string>
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/user_namespace.h"

namespace k = kernel;

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

// Shared by every input, so each run has to leave its three maps empty for the next.
k::user_namespace child;

// Past UID_GID_MAP_MAX_BASE_EXTENTS the extents sit in two heap arrays rather than inline in the
// map, so those are freed before the memset wipes their pointers.
void reset_map(k::uid_gid_map *map)
{
	if (map->nr_extents > k::UID_GID_MAP_MAX_BASE_EXTENTS) {
		k::kfree(map->forward);
		k::kfree(map->reverse);
	}
	memset(map, 0, sizeof(*map));
}

void fuzz_map(const uint8_t *data, size_t size)
{
	k::id_map_kind kind = data[0] % 3 == 0 ? k::id_map_kind::uid
			      : data[0] % 3 == 1 ? k::id_map_kind::gid
						 : k::id_map_kind::projid;
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	// Cutting at the first NUL makes text.size() the length that a full write has to return.
	text = std::string(text.c_str());
	k::loff_t pos = 0;
	long r = k::map_write_text(&child, kind, &k::init_cred, text.data(), text.size(), &pos);
	k::uid_gid_map *map = kind == k::id_map_kind::uid   ? &child.uid_map
			      : kind == k::id_map_kind::gid ? &child.gid_map
							    : &child.projid_map;
	if (r >= 0) {
		if (r != (long)text.size() || map->nr_extents == 0 || map->nr_extents > k::UID_GID_MAP_MAX_EXTENTS)
			fail();
		// Every extent's first and last ids translate down and back up.
		for (k::u32 i = 0; i < map->nr_extents; i++) {
			const k::uid_gid_extent *e =
				map->nr_extents <= k::UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[i] : &map->forward[i];
			// The sum wraps in 32 bits: first 0xfffffff0 with count 0x20 gives 0x10, which is
			// below first and so fails.
			if (e->count == 0 || e->first + e->count <= e->first)
				fail();
			// With a count of 1 both ids are the same. An answer of (u32)-1 from map_id_down means
			// the id has no mapping.
			for (k::u32 id : {e->first, e->first + e->count - 1}) {
				k::u32 down = k::map_id_down(map, id);
				if (down == (k::u32)-1 || k::map_id_up(map, down) != id)
					fail();
			}
			char line[64];
			if (k::map_format_extent(&child, kind, &k::init_cred, i, line, sizeof(line)) <= 0)
				fail();
		}
	} else if (map->nr_extents != 0) {
		fail();   // a failed write leaves the map empty
	}
	reset_map(map);
}

void fuzz_caps(const uint8_t *data, size_t size)
{
	k::cpu_vfs_cap_data caps;
	// 64 bytes leaves room for lengths on both sides of the 20 and 24 checked below.
	int n = (int)(size > 64 ? 64 : size);
	if (k::vfs_caps_from_value(data, n, &k::init_user_ns, &caps) == 0 &&
	    ((caps.permitted.val | caps.inheritable.val) & ~k::CAP_VALID_MASK))
		fail();
	void *out = nullptr;
	int r = k::cap_value_for_reader(data, n, &k::init_user_ns, &out);
	if (r > 0 && (r != 20 && r != 24))
		fail();
	k::kfree(out);
	if (n == 0)
		return;
	// The value is passed by address, so the kfree below releases whatever the pointer holds after
	// the call.
	void *value = k::kmemdup(data, n, GFP_KERNEL);
	r = k::cap_convert_value(&k::init_user_ns, &value, n);
	if (r > 0 && r != 20 && r != 24)
		fail();
	k::kfree(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready;
	if (!ready) {
		k::task_struct *me = k::get_current();
		if (!me->cred)
			me->cred = me->real_cred = &k::init_cred;
		child.parent = &k::init_user_ns;
		child.level = 1;
		child.flags = k::USERNS_SETGROUPS_ALLOWED;
		ready = true;
	}
	if (size < 1)
		return 0;
	// The top bit picks the target: 0x81 goes to the capability decoders without its selector
	// byte, while 0x04 goes to fuzz_map, which keeps the byte and takes 4 % 3 = 1 as gid.
	if (data[0] & 0x80)
		fuzz_caps(data + 1, size - 1);
	else
		fuzz_map(data, size);
	return 0;
}
