// The live device tree: walking, searches by name, type, compatible string,
// property, path and phandle (with the phandle cache), compatible scoring,
// node status, cell counts, phandle lists with argument cells and nexus
// maps, id maps, property changes, and the alias table.
#define pr_fmt(fmt) "OF: " fmt
#include "morva/of.h"
#include "morva/console.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/kstrtox.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/spinlock.h"
#include "morva/string.h"

// Searches the device tree and changes its property lists. The search functions take devtree_lock,
// run unlocked helpers such as __of_find_property or __of_find_all_nodes, and return nodes with a
// reference; the lock is not recursive, so code holding it must call the helpers. Walks that
// accept a previous node consume its reference. Phandle lists go through one iterator, which
// indexed lookup uses and nexus translation builds on. of_alias_scan fills the alias list and
// picks the console node that later lookups read.
KERNEL_BEGIN

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases;
struct device_node *of_stdout;
// Points into the console path string just after its colon, so it is borrowed from the property
// value.
const char *of_stdout_options;
LIST_HEAD(aliases_lookup);
struct kset *of_kset;
// Guards the links between nodes, the property lists and the phandle cache.
DEFINE_RAW_SPINLOCK(devtree_lock);
// Serialises property changes and alias lookups; where both locks are needed it is taken before
// devtree_lock.
DEFINE_MUTEX(of_mutex);

namespace {

constexpr int OF_PHANDLE_CACHE_BITS = 7;
constexpr int OF_PHANDLE_CACHE_SZ = 1 << OF_PHANDLE_CACHE_BITS;
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

// One node per slot, so phandles that share a slot displace each other. The cache holds no
// references, so a slot must be cleared before its node goes away.
constinit struct device_node *phandle_cache[OF_PHANDLE_CACHE_SZ];

// The top seven bits of the wrapped 32-bit product pick the slot: handle 1 gives 0x61C88647 >> 25
// = 48, handle 2 gives 97.
constexpr u32 of_phandle_cache_hash(u32 handle) { return (handle * GOLDEN_RATIO_32) >> (32 - OF_PHANDLE_CACHE_BITS); }
static_assert(OF_PHANDLE_CACHE_SZ == 128);

// Compatible scores: an earlier position in the node's list always
// outweighs type (+2) and name (+1).
constexpr int COMPAT_SCORE_BASE = 0x3FFFFFFF;
static_assert(COMPAT_SCORE_BASE == 0x7FFFFFFF / 2);

} // namespace

const char *kbasename_of(const struct device_node *np)
{
	const char *slash = strrchr(np->path_component, '/');
	return slash ? slash + 1 : np->path_component;
}

// The unit address is left out: serial@1000 equals serial. The length test stops a shorter node
// name from matching as a prefix.
bool of_node_name_eq(const struct device_node *np, const char *name)
{
	if (!np)
		return false;
	const char *node_name = kbasename_of(np);
	size_t len = strchrnul(node_name, '@') - node_name;
	return strlen(name) == len && !strncmp(node_name, name, len);
}

// Here the unit address is part of the compared text, unlike in of_node_name_eq.
bool of_node_name_prefix(const struct device_node *np, const char *prefix)
{
	if (!np)
		return false;
	return !strncmp(kbasename_of(np), prefix, strlen(prefix));
}

namespace {

// Takes no lock, so it can run inside a walk that holds devtree_lock.
bool __of_node_is_type(const struct device_node *np, const char *type)
{
	const char *match = (const char *)__of_get_property(np, "device_type", nullptr);
	return np && match && type && !strcmp(match, type);
}

} // namespace

// ---------------------------------------------------------------------------
// Properties.

struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (!np)
		return nullptr;
	for (struct property *pp = np->properties; pp; pp = pp->next) {
		if (!strcmp(pp->name, name)) {
			// Written only on a hit; after a miss the caller's variable keeps its old value.
			if (lenp)
				*lenp = pp->length;
			return pp;
		}
	}
	return nullptr;
}

// The lock covers only the search. The property is used after it is released, which is why removed
// properties are parked on a list instead of being freed.
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = __of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

// Null means either no such property or one without a value; of_find_property tells the two apart.
const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

bool of_device_is_big_endian(const struct device_node *device)
{
	return of_property_present(device, "big-endian");
}

// ---------------------------------------------------------------------------
// Compatible scoring and matching.

int __of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
			      const char *name)
{
	// Each criterion given must hold or the result is 0; a null or empty one is left out of the
	// test.
	int score = 0;
	if (compat && compat[0]) {
		struct property *prop = __of_find_property(device, "compatible", nullptr);
		int index = 0;
		const char *cp = nullptr;
		for (cp = of_prop_next_string(prop, cp); cp; cp = of_prop_next_string(prop, cp), index++) {
			if (!strcasecmp(cp, compat)) {
				// Steps of four keep list position ahead of the three extra points: a second
				// string with type and name scores 0x3FFFFFFB + 3 = 0x3FFFFFFE, still below
				// 0x3FFFFFFF for a first string alone.
				score = COMPAT_SCORE_BASE - (index << 2);
				break;
			}
		}
		if (!score)
			return 0;
	}
	if (type && type[0]) {
		if (!__of_node_is_type(device, type))
			return 0;
		score += 2;
	}
	if (name && name[0]) {
		if (!of_node_name_eq(device, name))
			return 0;
		score++;
	}
	return score;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

// Takes the best score over a null-terminated list. A higher score reflects an earlier place in
// the node's own list, not in compat.
int of_device_compatible_match(const struct device_node *device, const char *const *compat)
{
	int score = 0;
	if (!compat)
		return 0;
	for (; *compat; compat++) {
		int tmp = of_device_is_compatible(device, *compat);
		if (tmp > score)
			score = tmp;
	}
	return score;
}

bool of_machine_compatible_match(const char *const *compats)
{
	struct device_node *root = of_find_node_by_path("/");
	bool rc = false;
	if (root) {
		rc = of_device_compatible_match(root, compats) != 0;
		of_node_put(root);
	}
	return rc;
}

namespace {

// All three strings must be empty to end a table, so an entry may match by type or name alone.
bool of_match_table_end(const struct of_device_id *m) { return !m->name[0] && !m->type[0] && !m->compatible[0]; }

const struct of_device_id *__of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
	const struct of_device_id *best_match = nullptr;
	int best_score = 0;
	if (!matches)
		return nullptr;
	for (; !of_match_table_end(matches); matches++) {
		int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
		// Strictly greater, so the earlier of two equally good table entries wins.
		if (score > best_score) {
			best_match = matches;
			best_score = score;
		}
	}
	return best_match;
}

} // namespace

const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_match_node(matches, node);
}

// Drops the text up to the first comma: vendor,uart becomes uart, and a string without a comma is
// copied whole. A name longer than len is cut short and still returns 0.
int of_alias_from_compatible(const struct device_node *node, char *alias, int len)
{
	int cplen;
	const char *compatible = (const char *)of_get_property(node, "compatible", &cplen);
	// strnlen reaching cplen means there is no terminator inside the value, and the strchr below
	// would run past it.
	if (!compatible || cplen <= 0 || (int)strnlen(compatible, (size_t)cplen) >= cplen)
		return -ENODEV;
	const char *p = strchr(compatible, ',');
	strscpy(alias, p ? p + 1 : compatible, (size_t)len);
	return 0;
}

// ---------------------------------------------------------------------------
// Status.

namespace {

// True when "status" has a value that equals one of the strings; an entry
// ending in '-' matches any status that begins with it.
bool __of_device_is_status(const struct device_node *device, const char *const *strings)
{
	int statlen;
	const char *status = (const char *)__of_get_property(device, "status", &statlen);
	if (!status || statlen <= 0)
		return false;
	for (; *strings; strings++) {
		size_t len = strlen(*strings);
		// The listed strings must not be empty, or len - 1 would index before the start. The entry
		// "fail-" matches a status such as fail-timeout.
		if ((*strings)[len - 1] == '-') {
			if (!strncmp(status, *strings, len))
				return true;
		} else if (!strcmp(status, *strings)) {
			return true;
		}
	}
	return false;
}

constexpr const char *status_okay[] = {"okay", "ok", nullptr};
constexpr const char *status_reserved[] = {"reserved", nullptr};
constexpr const char *status_fail[] = {"fail", "fail-", nullptr};

// Tells a node without a status value, which counts as available, from one whose status is merely
// not recognised, which does not.
bool has_valued_status(const struct device_node *device)
{
	struct property *pp = __of_find_property(device, "status", nullptr);
	return pp && pp->value;
}

} // namespace

// A missing status means available; a status with a value must be "okay" or "ok". A null node is
// not available.
bool __of_device_is_available(const struct device_node *device)
{
	if (!device)
		return false;
	if (!has_valued_status(device))
		return true;
	return __of_device_is_status(device, status_okay);
}

bool __of_device_is_reserved(const struct device_node *device) { return __of_device_is_status(device, status_reserved); }

bool __of_device_is_fail(const struct device_node *device) { return __of_device_is_status(device, status_fail); }

bool of_device_is_available(const struct device_node *device)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_device_is_available(device);
}

// ---------------------------------------------------------------------------
// Cell counts.

namespace {

// Looks at np itself first, then at each ancestor, and settles for 1 when none has the property.
int cells_from(const struct device_node *np, const char *name)
{
	for (; np; np = np->parent) {
		u32 cells;
		if (!of_property_read_u32(np, name, &cells))
			return (int)cells;
	}
	return 1;
}

} // namespace

int of_bus_n_addr_cells(const struct device_node *np) { return cells_from(np, "#address-cells"); }
int of_bus_n_size_cells(const struct device_node *np) { return cells_from(np, "#size-cells"); }
// The bus forms ask how np's children are addressed, this one how np's own "reg" is, so it starts
// from the parent. The root has no parent and answers for itself.
int of_n_addr_cells(const struct device_node *np) { return of_bus_n_addr_cells(np && np->parent ? np->parent : np); }
int of_n_size_cells(const struct device_node *np) { return of_bus_n_size_cells(np && np->parent ? np->parent : np); }

// ---------------------------------------------------------------------------
// Walking.

struct device_node *of_get_parent(const struct device_node *node)
{
	if (!node)
		return nullptr;
	// Holding the lock keeps the parent link from changing between reading it and taking the
	// reference.
	raw_spin_guard_irqsave g(&devtree_lock);
	return of_node_get(node->parent);
}

// Trades the caller's reference on node for one on its parent, for loops that climb.
struct device_node *of_get_next_parent(struct device_node *node)
{
	if (!node)
		return nullptr;
	struct device_node *parent;
	{
		raw_spin_guard_irqsave g(&devtree_lock);
		parent = of_node_get(node->parent);
	}
	// Put only after the parent has been read and referenced, since node may go away here.
	of_node_put(node);
	return parent;
}

namespace {

// Caller holds devtree_lock. The next link is read from prev, so prev is released last. A null
// prev starts the walk, and the final null leaves no reference held.
struct device_node *__of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	if (!node)
		return nullptr;
	struct device_node *next = prev ? prev->sibling : node->child;
	of_node_get(next);
	of_node_put(prev);
	return next;
}

CXX_BEGIN
template <typename Keep>
struct device_node *next_child_if(const struct device_node *node, struct device_node *prev, Keep keep)
{
	if (!node)
		return nullptr;
	// keep runs with the lock held, so it may call only helpers that do not take it.
	raw_spin_guard_irqsave g(&devtree_lock);
	struct device_node *next = prev ? prev->sibling : node->child;
	for (; next && !keep(next); next = next->sibling)
		;
	of_node_get(next);
	of_node_put(prev);
	return next;
}
CXX_END

} // namespace

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_get_next_child(node, prev);
}

struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev)
{
	return next_child_if(node, prev, [](const struct device_node *n) { return __of_device_is_available(n); });
}

struct device_node *of_get_next_reserved_child(const struct device_node *node, struct device_node *prev)
{
	return next_child_if(node, prev, [](const struct device_node *n) { return __of_device_is_reserved(n); });
}

// Leaving by break passes the reference on child to the caller; running to the end returns null
// with nothing held. of_get_compatible_child works the same way.
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	struct device_node *child = nullptr;
	while ((child = of_get_next_child(node, child)))
		if (of_node_name_eq(child, name))
			break;
	return child;
}

struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible)
{
	struct device_node *child = nullptr;
	while ((child = of_get_next_child(parent, child)))
		if (of_device_is_compatible(child, compatible))
			break;
	return child;
}

// A null prev starts below /cpus; otherwise the walk goes on through prev's siblings and consumes
// prev. Failed nodes are skipped but disabled ones are returned, so callers check availability
// themselves.
struct device_node *of_get_next_cpu_node(struct device_node *prev)
{
	struct device_node *next = nullptr;
	struct device_node *node;
	if (!prev) {
		node = of_find_node_by_path("/cpus");
		if (!node)
			return nullptr;
	} else {
		node = nullptr;
	}
	{
		raw_spin_guard_irqsave g(&devtree_lock);
		if (prev)
			next = prev->sibling;
		else
			next = node->child;
		for (; next; next = next->sibling) {
			if (__of_device_is_fail(next))
				continue;
			if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
				break;
		}
		of_node_get(next);
	}
	of_node_put(prev);
	of_node_put(node);
	return next;
}

// Depth first, parents before children: the child, else the sibling, else the sibling of the
// nearest ancestor that has one. With children a and b under the root and c under a, the order is
// root, a, c, b. Caller holds devtree_lock and gets no reference.
struct device_node *__of_find_all_nodes(struct device_node *prev)
{
	struct device_node *np;
	if (!prev)
		return of_root;
	if (prev->child)
		return prev->child;
	if (prev->sibling)
		return prev->sibling;
	for (np = prev; np->parent && !np->sibling; np = np->parent)
		;
	return np->sibling;
}

struct device_node *of_find_all_nodes(struct device_node *prev)
{
	struct device_node *np;
	{
		raw_spin_guard_irqsave g(&devtree_lock);
		np = of_node_get(__of_find_all_nodes(prev));
	}
	of_node_put(prev);
	return np;
}

namespace {

// Walk from after `from` (every node, root included, when from is null).
CXX_BEGIN
template <typename Test> struct device_node *find_after(struct device_node *from, Test test)
{
	struct device_node *np;
	{
		raw_spin_guard_irqsave g(&devtree_lock);
		// from itself is not tested, so passing the last hit back in moves on to the next one.
		// test runs under the lock and must not take it.
		for (np = from ? __of_find_all_nodes(from) : of_root; np; np = __of_find_all_nodes(np))
			if (test(np))
				break;
		of_node_get(np);
	}
	of_node_put(from);
	return np;
}
CXX_END

} // namespace

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	return find_after(from, [name](const struct device_node *np) { return of_node_name_eq(np, name); });
}

struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
	return find_after(from, [type](const struct device_node *np) { return __of_node_is_type(np, type); });
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compatible)
{
	return find_after(from, [type, compatible](const struct device_node *np) {
		return __of_device_is_compatible(np, compatible, type, nullptr) != 0;
	});
}

struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name)
{
	return find_after(from, [prop_name](const struct device_node *np) {
		return __of_find_property(np, prop_name, nullptr) != nullptr;
	});
}

// *match receives the best table entry for the node found, as a pointer into matches, or null when
// no node fits.
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
						    const struct of_device_id **match)
{
	if (match)
		*match = nullptr;
	return find_after(from, [matches, match](const struct device_node *np) {
		const struct of_device_id *m = __of_match_node(matches, np);
		if (m && match)
			*match = m;
		return m != nullptr;
	});
}

// ---------------------------------------------------------------------------
// Paths.

namespace {

// Finds one path component, ended by a slash or colon, among the children. It must equal the whole
// name including the unit address: uart@1000, not uart. An empty component, as after a trailing
// slash, finds nothing. No reference is taken.
struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path)
{
	size_t len = strcspn(path, "/:");
	if (!len)
		return nullptr;
	for (struct device_node *child = parent->child; child; child = child->sibling) {
		const char *name = kbasename_of(child);
		if (strlen(name) == len && !strncmp(path, name, len))
			return child;
	}
	return nullptr;
}

// Consumes the reference on node and returns one on the result; caller holds devtree_lock. Each
// round steps past one slash and descends one level, so /soc/uart@1000 takes two.
struct device_node *__of_find_node_by_full_path(struct device_node *node, const char *path)
{
	const char *separator = strchr(path, ':');
	while (node && *path == '/') {
		struct device_node *tmp = node;
		path++;
		node = __of_find_node_by_path(node, path);
		of_node_get(node);
		of_node_put(tmp);
		path = strchrnul(path, '/');
		// Once the colon lies before the next slash, that slash belongs to the options and must
		// not be walked.
		if (separator && separator < path)
			break;
	}
	return node;
}

} // namespace

// Accepts a full path or one that begins with an alias. If serial0 stands for /soc/uart@1000, then
// serial0:115200n8 finds that node and sets *opts to 115200n8. *opts points into path, so it lives
// only as long as path does.
struct device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
	struct device_node *np = nullptr;
	const char *separator = strchr(path, ':');
	if (opts)
		*opts = separator ? separator + 1 : nullptr;

	// The component walk would look for an empty name here and find nothing, so the root is
	// answered directly.
	if (!strcmp(path, "/"))
		return of_node_get(of_root);

	if (*path != '/') {
		if (!of_aliases)
			return nullptr;
		const char *p = strchrnul(path, '/');
		size_t len = (size_t)(p - path);
		// A slash after the colon is part of the options, so the alias name ends at the colon.
		if (separator && separator < p)
			len = (size_t)(separator - path);
		for (struct property *pp = of_aliases->properties; pp; pp = pp->next) {
			if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
				// A malformed alias value must not make the lookup run off it,
				// nor one naming an alias recurse for ever: the value is a full
				// path.
				if (!pp->value || pp->length <= 0 ||
				    strnlen((const char *)pp->value, (size_t)pp->length) >= (size_t)pp->length ||
				    *(const char *)pp->value != '/')
					break;
				np = of_find_node_by_path((const char *)pp->value);
				break;
			}
		}
		if (!np)
			return nullptr;
		// The rest is walked below the aliased node; if it is empty or starts with a colon, the
		// walk returns that node unchanged.
		path += len;
	}

	if (!np)
		np = of_node_get(of_root);
	// Taken only now because resolving the alias above goes through this same lookup, which takes
	// the lock itself.
	raw_spin_guard_irqsave g(&devtree_lock);
	return __of_find_node_by_full_path(np, path);
}

// ---------------------------------------------------------------------------
// Phandles.

struct device_node *of_find_node_by_phandle(phandle handle)
{
	struct device_node *np = nullptr;
	if (!handle)
		return nullptr;
	u32 slot = of_phandle_cache_hash(handle);
	raw_spin_guard_irqsave g(&devtree_lock);
	// The stored node's own phandle is compared, as another handle may share the slot. A miss
	// searches the tree and overwrites the slot.
	if (phandle_cache[slot] && handle == phandle_cache[slot]->phandle)
		np = phandle_cache[slot];
	if (!np) {
		for (np = of_root; np; np = __of_find_all_nodes(np))
			if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
				phandle_cache[slot] = np;
				break;
			}
	}
	return of_node_get(np);
}

// Caller must hold devtree_lock, which cache readers use. The slot is cleared only if it holds
// this handle, since another may have displaced it. Needed when a node is detached, because a
// cache hit does not look at OF_DETACHED.
void __of_phandle_cache_inv_entry(phandle handle)
{
	if (!handle)
		return;
	u32 slot = of_phandle_cache_hash(handle);
	struct device_node *np = phandle_cache[slot];
	if (np && handle == np->phandle)
		phandle_cache[slot] = nullptr;
}

// Fills empty cache slots in tree order, so the first node wins a shared slot.
void of_phandle_cache_fill(void)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	for (struct device_node *np = of_root; np; np = __of_find_all_nodes(np)) {
		if (!np->phandle)
			continue;
		u32 slot = of_phandle_cache_hash(np->phandle);
		if (!phandle_cache[slot])
			phandle_cache[slot] = np;
	}
}

// ---------------------------------------------------------------------------
// Phandle lists.

int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
			     const char *cells_name, int cell_count)
{
	// Zeroed before the checks, so after a failed init a call to of_phandle_iterator_next just
	// reports -ENOENT.
	memset(it, 0, sizeof(*it));
	// The argument count needs a source: the target's cells property or a fixed count. With both
	// given, the count is the fallback for targets that lack the property.
	if (!cells_name && cell_count < 0)
		return -EINVAL;
	int size;
	const __be32 *list = (const __be32 *)of_get_property(np, list_name, &size);
	if (!list)
		return -ENOENT;
	it->cells_property = cells_name;
	it->default_count = cell_count;
	// No reference is taken, so np must stay alive while the iterator is in use.
	it->holder = np;
	it->list_limit = list + size / (int)sizeof(*list);
	// entry_end starts at the first cell, so the first step reads entry 0, and an empty list ends
	// at once.
	it->entry_end = list;
	it->args_start = list;
	return 0;
}

// Returns 0 for each entry, -ENOENT at the end and -EINVAL for a bad entry. In the list a 1 2 b 3,
// where a takes two cells and b one, the entries end after cells 3 and 5. The iterator owns target
// and releases it on the next call.
int of_phandle_iterator_next(struct of_phandle_iterator *it)
{
	u32 count = 0;
	if (it->target) {
		of_node_put(it->target);
		it->target = nullptr;
	}
	if (!it->args_start || it->entry_end == it->list_limit)
		return -ENOENT;

	it->args_start = it->entry_end;
	it->handle = be32_to_cpup(it->args_start++);

	// A zero handle is an empty entry of one cell; it is returned with a null target so that later
	// entries keep their index.
	if (it->handle) {
		it->target = of_find_node_by_phandle(it->handle);
		if (it->cells_property) {
			if (!it->target) {
				pr_err("%pOF: could not find phandle %d\n", it->holder, (int)it->handle);
				goto err;
			}
			if (of_property_read_u32(it->target, it->cells_property, &count)) {
				if (it->default_count >= 0) {
					count = (u32)it->default_count;
				} else {
					pr_err("%pOF: could not get %s for %pOF\n", it->holder, it->cells_property,
					       it->target);
					goto err;
				}
			}
		} else {
			// With a fixed count the length does not depend on the node, so a handle that finds no
			// node is no error here.
			count = (u32)it->default_count;
		}

		// Cells left behind the handle, compared without forming a pointer
		// past the list.
		if ((size_t)(it->list_limit - it->args_start) < count) {
			if (it->cells_property)
				pr_err("%pOF: %s = %d found %td\n", it->holder, it->cells_property, (int)count,
				       it->list_limit - it->args_start);
			else
				pr_err("%pOF: phandle %s needs %d, found %td\n", it->holder,
				       it->target ? it->target->path_component : "<no-node>", (int)count,
				       it->list_limit - it->args_start);
			goto err;
		}
	}
	// Moved only after the entry has passed its checks, so a call after -EINVAL would read the
	// same entry again; loops must stop on it.
	it->entry_end = it->args_start + count;
	it->entry_count = count;
	return 0;
err:
	if (it->target) {
		of_node_put(it->target);
		it->target = nullptr;
	}
	return -EINVAL;
}

// Moves args_start past the cells it reads, so it works once per entry. entry_end is left alone,
// and the next step is not affected.
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size)
{
	int count = (int)it->entry_count;
	// Never writes more than size values; the caller has to use the returned count.
	if (WARN_ON(size < count))
		count = size;
	for (int i = 0; i < count; i++)
		args[i] = be32_to_cpup(it->args_start++);
	return count;
}

// On success out_args->node takes over the iterator's reference, which the caller must put. A null
// out_args only checks the entry. -ENOENT stands for an empty entry as well as an index past the
// end.
int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
				 int cell_count, int index, struct of_phandle_args *out_args)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;
	if (index < 0)
		return -EINVAL;
	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
	if (rc)
		return rc;
	while ((rc = of_phandle_iterator_next(&it)) == 0) {
		if (cur_index == index) {
			if (!it.handle) {
				rc = -ENOENT;
				break;
			}
			if (out_args) {
				int c = of_phandle_iterator_args(&it, out_args->cells, MAX_PHANDLE_ARGS);
				out_args->node = it.target;
				out_args->count = c;
			} else {
				of_node_put(it.target);
			}
			return 0;
		}
		cur_index++;
	}
	of_node_put(it.target);
	return rc;
}

// Without cells_name each cell is one handle, so 12 bytes count as 3. Otherwise entry lengths
// depend on their targets and the list must be walked. Empty entries are counted too, in step with
// the indexes used for lookup.
int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;
	if (!cells_name) {
		int size;
		const __be32 *list = (const __be32 *)of_get_property(np, list_name, &size);
		if (!list)
			return -ENOENT;
		return size / (int)sizeof(*list);
	}
	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
	if (rc)
		return rc;
	while ((rc = of_phandle_iterator_next(&it)) == 0)
		cur_index++;
	// -ENOENT from the iterator is the normal end of the list; anything else is a malformed entry.
	if (rc != -ENOENT)
		return rc;
	return cur_index;
}

namespace {

// The names a nexus translation reads, built from its stem.
struct nexus_names {
	char *cells;
	char *map;
	char *mask;
	char *pass;
	// Runs on each return path, so no error exit has to free the names; kfree ignores null, which
	// covers a set that was only partly allocated.
	~nexus_names()
	{
		kfree(cells);
		kfree(map);
		kfree(mask);
		kfree(pass);
	}
};

// Used for a missing or short mask: every bit is compared. All ones read the same in either byte
// order.
constexpr __be32 all_ones_cells[MAX_PHANDLE_ARGS] = {
	~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
};
// Used for a missing or short pass-through property: the new specifier comes wholly from the map.
constexpr __be32 no_pass_cells[MAX_PHANDLE_ARGS] = {};

} // namespace

// Follows maps from provider to provider until a node has none, rewriting out_args at each step.
// The stem gpio reads #gpio-cells, gpio-map, gpio-map-mask and gpio-map-pass-thru. out_args must
// not be null, and on success its node carries a reference for the caller.
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
				   int index, struct of_phandle_args *out_args)
{
	if (index < 0)
		return -EINVAL;
	nexus_names names = {kasprintf(GFP_KERNEL, "#%s-cells", stem_name), kasprintf(GFP_KERNEL, "%s-map", stem_name),
			     kasprintf(GFP_KERNEL, "%s-map-mask", stem_name),
			     kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name)};
	if (!names.cells || !names.map || !names.mask || !names.pass)
		return -ENOMEM;

	int ret = __of_parse_phandle_with_args(np, list_name, names.cells, -1, index, out_args);
	if (ret)
		return ret;

	struct device_node *cur = out_args->node;
	struct device_node *newp = nullptr;
	u32 list_size;
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	ret = of_property_read_u32(cur, names.cells, &list_size);
	if (ret < 0)
		goto put;
	// The loop below reads this many cells from out_args and writes as many into the match array,
	// so both limits apply.
	if (list_size > MAX_PHANDLE_ARGS || (int)list_size > out_args->count) {
		ret = -EINVAL;
		goto put;
	}
	// Kept big-endian so that map cells can be compared without converting them.
	for (u32 i = 0; i < list_size; i++)
		initial_match_array[i] = cpu_to_be32(out_args->cells[i]);

	ret = -EINVAL;
	for (int hops = 0; cur; hops++) {
		int map_len;
		if (hops > OF_MAX_PHANDLE_HOPS)
			goto put;
		const __be32 *map = (const __be32 *)of_get_property(cur, names.map, &map_len);
		// No map means cur is the final provider; its reference stays with out_args, so the put
		// label is bypassed.
		if (!map) {
			ret = 0;
			goto free;
		}
		map_len /= (int)sizeof(u32);

		int mask_len;
		const __be32 *mask = (const __be32 *)of_get_property(cur, names.mask, &mask_len);
		if (!mask || mask_len < (int)(list_size * sizeof(u32)))
			mask = all_ones_cells;

		bool match = false;
		u32 new_size = 0;
		// An entry is a child specifier, a parent handle and a parent specifier whose length the
		// parent states. Entries that do not match must still be parsed in full to find where the
		// next begins.
		while (map_len > (int)(list_size + 1) && !match) {
			match = true;
			// A difference counts only where the mask has a bit set: 0x13 against 0x10 with mask
			// 0xf0 is a match.
			for (u32 i = 0; i < list_size; i++, map_len--)
				match &= !((match_array[i] ^ *map++) & mask[i]);

			newp = of_find_node_by_phandle(be32_to_cpup(map));
			map++;
			map_len--;
			if (!newp)
				goto put;
			// An entry leading to an unavailable parent is passed over, so a later entry for the
			// same specifier can still serve.
			if (!of_device_is_available(newp))
				match = false;
			ret = of_property_read_u32(newp, names.cells, &new_size);
			if (ret)
				goto put;
			if (WARN_ON(new_size > MAX_PHANDLE_ARGS) || map_len < (int)new_size) {
				ret = -EINVAL;
				goto put;
			}
			// Leaves map just past the parent specifier; after a match the copy loop reaches back
			// from here by new_size.
			map += new_size;
			map_len -= (int)new_size;
			if (!match) {
				of_node_put(newp);
				newp = nullptr;
			}
		}
		if (!match) {
			ret = -ENOENT;
			goto put;
		}

		int pass_len;
		const __be32 *pass = (const __be32 *)of_get_property(cur, names.pass, &pass_len);
		if (!pass || pass_len < (int)(new_size * sizeof(u32)))
			pass = no_pass_cells;

		// The parent specifier, with the pass-through bits taken from the
		// current arguments.
		for (u32 i = 0; i < new_size; i++) {
			// Map value 0x10, argument 3 and pass mask 1 give 0x10 | 1 = 0x11. Cells beyond the
			// old specifier's length come from the map alone.
			__be32 val = *(map - new_size + i);
			if (i < list_size) {
				val &= ~pass[i];
				val |= cpu_to_be32(out_args->cells[i]) & pass[i];
			}
			initial_match_array[i] = val;
			out_args->cells[i] = be32_to_cpu(val);
		}
		match_array = initial_match_array;
		out_args->count = (int)new_size;
		// The old provider is released; the reference on newp passes to out_args, and cur is only
		// a second pointer to it.
		of_node_put(cur);
		out_args->node = newp;
		cur = newp;
		newp = nullptr;
		list_size = new_size;
	}
put:
	of_node_put(cur);
	of_node_put(newp);
	// The node named here was cur and has just been put, so it is cleared to keep the caller from
	// putting it again.
	out_args->node = nullptr;
free:
	return ret;
}

// A colon comes before the first cell and commas before the rest, as in node:00000001,00000002.
void of_print_phandle_args(const char *msg, const struct of_phandle_args *args)
{
	printk("%s %pOF", msg, args->node);
	for (int i = 0; i < args->count; i++) {
		const char delim = i ? ',' : ':';
		pr_cont("%c%08x", delim, (unsigned int)args->cells[i]);
	}
	pr_cont("\n");
}

// ---------------------------------------------------------------------------
// Id maps.

int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
	      struct device_node **target, u32 *id_out)
{
	u32 map_mask, masked_id;
	int map_len;
	const __be32 *map = nullptr;

	// Either output may be null, but not both.
	if (!np || !map_name || (!target && !id_out))
		return -EINVAL;

	map = (const __be32 *)of_get_property(np, map_name, &map_len);
	// Without a map ids pass unchanged, but there is no node to name, so a caller that asks for a
	// target gets -ENODEV.
	if (!map) {
		if (target)
			return -ENODEV;
		*id_out = id;
		return 0;
	}
	// An entry is four cells (id base, phandle, output base, length), so the property must be a
	// nonzero multiple of 16 bytes.
	if (!map_len || map_len % (4 * (int)sizeof(*map))) {
		pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
		return -EINVAL;
	}

	// All bits count unless a mask property replaces this value.
	map_mask = 0xffffffff;
	if (map_mask_name)
		of_property_read_u32(np, map_mask_name, &map_mask);

	masked_id = map_mask & id;
	for (; map_len > 0; map_len -= 4 * (int)sizeof(*map), map += 4) {
		struct device_node *phandle_node;
		u32 id_base = be32_to_cpup(map + 0);
		u32 phandle = be32_to_cpup(map + 1);
		u32 out_base = be32_to_cpup(map + 2);
		u32 id_len = be32_to_cpup(map + 3);

		// With mask 0xff00 a base of 0x0110 has bits that no masked id can have. Entries are
		// checked as they are reached, so a bad one after the match goes unnoticed.
		if (id_base & ~map_mask) {
			pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n", np, map_name,
			       map_name, (unsigned int)map_mask, (unsigned int)id_base);
			return -EFAULT;
		}
		// Compared as an offset, so a window at the top does not wrap.
		if (masked_id < id_base || masked_id - id_base >= id_len)
			continue;

		phandle_node = of_find_node_by_phandle(phandle);
		if (!phandle_node)
			return -ENODEV;

		if (target) {
			// A node passed in *target acts as a filter: entries for other nodes are skipped. A
			// null *target receives the first match along with its reference.
			if (*target)
				of_node_put(phandle_node);
			else
				*target = phandle_node;
			if (*target != phandle_node)
				continue;
		}
		// Id 0x123 in an entry with base 0x100 and output base 0x8000 becomes 0x8023. Bits the
		// mask cleared do not reach the output.
		if (id_out)
			*id_out = masked_id - id_base + out_base;
		return 0;
	}

	pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, (unsigned int)id,
		target && *target ? *target : nullptr);
	// An id no entry accepts passes through unchanged and still returns 0, so success does not
	// show that the map was applied.
	if (id_out)
		*id_out = id;
	return 0;
}

// ---------------------------------------------------------------------------
// Property changes. The sysfs view of properties attaches once the tree is
// published there (of_kset); until then only the lists change.

int __of_add_property(struct device_node *np, struct property *prop)
{
	raw_spin_guard_irqsave g(&devtree_lock);
	struct property **next;
	// A property removed earlier may be put back. Both lists use the same next link, so it has to
	// leave the removed list first.
	for (next = &np->removed_properties; *next; next = &(*next)->next) {
		if (*next == prop) {
			*next = prop->next;
			break;
		}
	}
	prop->next = nullptr;
	next = &np->properties;
	// One pass both looks for a duplicate name and ends at the link where the property is
	// appended.
	while (*next) {
		if (!strcmp(prop->name, (*next)->name))
			return -EEXIST;
		next = &(*next)->next;
	}
	*next = prop;
	return 0;
}

// Finds the property by pointer, not by name, so one of equal name that is not in the list gives
// -ENODEV.
int __of_remove_property(struct device_node *np, struct property *prop)
{
	if (!prop)
		return -ENODEV;
	raw_spin_guard_irqsave g(&devtree_lock);
	struct property **next;
	for (next = &np->properties; *next; next = &(*next)->next)
		if (*next == prop)
			break;
	if (!*next)
		return -ENODEV;
	*next = prop->next;
	// Parked instead of freed, because of_get_property hands out value pointers that stay in use
	// after the lock is dropped.
	prop->next = np->removed_properties;
	np->removed_properties = prop;
	return 0;
}

// Replaces the property of the same name, or appends newprop when there is none. *oldpropp
// receives the replaced property, or null.
int __of_update_property(struct device_node *np, struct property *newprop, struct property **oldpropp)
{
	if (!newprop->name)
		return -EINVAL;
	raw_spin_guard_irqsave g(&devtree_lock);
	struct property **next;
	for (next = &np->removed_properties; *next; next = &(*next)->next) {
		if (*next == newprop) {
			*next = newprop->next;
			newprop->next = nullptr;
			break;
		}
	}
	struct property *oldprop;
	for (next = &np->properties; *next; next = &(*next)->next)
		if (!strcmp((*next)->name, newprop->name))
			break;
	*oldpropp = oldprop = *next;
	if (oldprop) {
		// The replacement takes over the old one's place in the list; this link must be copied
		// before oldprop->next is reused for the removed list.
		newprop->next = oldprop->next;
		*next = newprop;
		oldprop->next = np->removed_properties;
		np->removed_properties = oldprop;
	} else {
		newprop->next = nullptr;
		*next = newprop;
	}
	return 0;
}

// Takes a mutex, which may sleep, so it must not be called with devtree_lock held. The same goes
// for the remove and update forms.
int of_add_property(struct device_node *np, struct property *prop)
{
	mutex_guard g(&of_mutex);
	return __of_add_property(np, prop);
}

int of_remove_property(struct device_node *np, struct property *prop)
{
	mutex_guard g(&of_mutex);
	return __of_remove_property(np, prop);
}

int of_update_property(struct device_node *np, struct property *newprop)
{
	struct property *oldprop;
	mutex_guard g(&of_mutex);
	return __of_update_property(np, newprop, &oldprop);
}

// ---------------------------------------------------------------------------
// Aliases.

namespace {

// ap needs stem_len + 1 bytes for the stem, which is copied and terminated here. The entry keeps
// the caller's reference on np.
void of_alias_add(struct of_alias_entry *ap, struct device_node *np, int id, const char *stem, int stem_len)
{
	ap->node = np;
	ap->id = id;
	memcpy(ap->stem, stem, (size_t)stem_len);
	ap->stem[stem_len] = 0;
	list_add_tail(&ap->link, &aliases_lookup);
}

// A property value usable as a path: a string terminated inside the value.
const char *string_value(const struct property *pp)
{
	// The terminator must lie inside the stated length, or string functions would run past the
	// value.
	if (!pp || !pp->value || pp->length <= 0)
		return nullptr;
	const char *s = (const char *)pp->value;
	return strnlen(s, (size_t)pp->length) < (size_t)pp->length ? s : nullptr;
}

} // namespace

// Fills aliases_lookup without taking of_mutex, so it must finish before other code can look
// aliases up. Properties that cannot be read as an alias are skipped one by one and do not stop
// the scan.
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
	of_aliases = of_find_node_by_path("/aliases");
	of_chosen = of_find_node_by_path("/chosen");
	if (!of_chosen)
		of_chosen = of_find_node_by_path("/chosen@0");

	if (of_chosen) {
		const char *name = string_value(of_find_property(of_chosen, "stdout-path", nullptr));
		if (!name)
			name = string_value(of_find_property(of_chosen, "morva,stdout-path", nullptr));
		// The option text after the colon, if there is one, is stored even when the path itself
		// finds no node.
		if (name)
			of_stdout = of_find_node_opts_by_path(name, &of_stdout_options);
		if (of_stdout)
			of_stdout->fw_handle.flags |= FWNODE_FLAG_BEST_EFFORT;
	}

	if (!of_aliases)
		return;

	for (struct property *pp = of_aliases->properties; pp; pp = pp->next) {
		const char *start = pp->name;
		const char *end = start + strlen(start);
		// Properties that belong to the node itself and are not aliases.
		if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") || !strcmp(pp->name, "morva,phandle"))
			continue;
		const char *path = string_value(pp);
		if (!path)
			continue;
		struct device_node *np = of_find_node_by_path(path);
		if (!np)
			continue;

		// Splits the name at its trailing digits: serial10 has stem serial and id 10.
		while (end > start && isdigit(*(end - 1)))
			end--;
		int len = (int)(end - start);
		int id;
		// A name without a trailing number, or with one too large for an int, cannot be an entry,
		// so the node found for it is released.
		if (!*end || kstrtoint(end, 10, &id) < 0) {
			of_node_put(np);
			continue;
		}
		// The extra len + 1 bytes hold the stem and its terminator.
		struct of_alias_entry *ap =
			(struct of_alias_entry *)dt_alloc(sizeof(*ap) + (size_t)len + 1, __alignof__(*ap));
		if (!ap) {
			of_node_put(np);
			continue;
		}
		memset(ap, 0, sizeof(*ap) + (size_t)len + 1);
		// Borrowed from the property's name, while the stem is a copy.
		ap->alias_name = start;
		of_alias_add(ap, np, id, start, len);
	}
}

// Nodes are compared by pointer. If a node has several aliases with this stem, the first one
// scanned gives the id.
int of_alias_get_id(const struct device_node *np, const char *stem)
{
	mutex_guard g(&of_mutex);
	struct of_alias_entry *app;
	list_for_each_entry(app, &aliases_lookup, link) {
		if (strcmp(app->stem, stem) != 0)
			continue;
		if (np == app->node)
			return app->id;
	}
	return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
	// Parsed ids are made of digits only and so are not negative; this start value lies below them
	// all and doubles as the result when the stem is unknown.
	int id = -ENODEV;
	mutex_guard g(&of_mutex);
	struct of_alias_entry *app;
	list_for_each_entry(app, &aliases_lookup, link) {
		if (strcmp(app->stem, stem) != 0)
			continue;
		if (app->id > id)
			id = app->id;
	}
	return id;
}

// True only when dn is the chosen console node, the command line has set no console, and
// registering it returned 0.
bool of_console_check(const struct device_node *dn, char *name, int index)
{
	if (!dn || dn != of_stdout || console_set_on_cmdline)
		return false;
	return !add_preferred_console(name, index, const_cast<char *>(of_stdout_options));
}

KERNEL_END
