// The live device tree: nodes and their properties, lookups by path, name,
// type, compatible string, phandle and alias, phandle lists with argument
// cells, id maps, and the typed property readers.
#pragma once
#include "morva/bitops.h"
#include "morva/errno.h"
#include "morva/fwnode.h"
#include "morva/kobject.h"
#include "morva/of_cells.h"
#include "morva/list.h"
#include "morva/mutex_types.h"
#include "morva/spinlock_types.h"
#include "morva/sysfs.h"
#include "morva/types.h"

// Models the device tree as linked device_node records, each carrying a chain of untyped
// properties. A caller usually finds a node first, then hands it with a property name to a typed
// reader or to the phandle parser, which leads on to another node. The inline helpers are thin
// forms that fix some arguments of a few general workers, such as __of_parse_phandle_with_args and
// of_property_read_string_helper. Nodes are reference counted, and an embedded firmware-node
// handle lets generic code carry a node without knowing its type.
KERNEL_BEGIN

typedef u32 phandle;

// The value has no type of its own and length is its only bound, so a reader must check the length
// before it decodes a number or a string.
struct property {
	char *name;
	int length;
	void *value;
	// A single link serves whichever chain the property is on, so it can be on the node's live
	// list or its removed list, but not on both at once.
	struct property *next;
	unsigned long flags;
};

// Three pointers encode the whole tree: child leads to one child, and the others are reached from
// there through sibling, while each of them points back through parent. A null parent is what
// of_node_is_root takes as the mark of the root.
struct device_node {
	const char *name;
	// Declared as u32 and not with the phandle typedef, because a member that reuses the name of
	// its own type would change that name's meaning inside the struct, which C++ does not allow.
	u32 phandle;
	const char *path_component; // name and unit address ("/" for the root)
	// Must stay embedded by value: to_of_node gets back to the node by subtracting this member's
	// offset from the handle's address.
	struct fwnode_handle fw_handle;
	struct property *properties;
	struct property *removed_properties; // removed or replaced at run time
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	struct kobject kobj;
	unsigned long flags;
	void *data;
};

// Node flag bits.
constexpr unsigned int OF_DYNAMIC = 1;
// These are bit numbers for test_bit, set_bit and clear_bit, not masks. OF_DETACHED is 2 and so
// names the bit worth 4; combining constants with OR would go wrong, as OF_DYNAMIC | OF_DETACHED
// gives 3, which is OF_POPULATED.
constexpr unsigned int OF_DETACHED = 2;
constexpr unsigned int OF_POPULATED = 3;
constexpr unsigned int OF_POPULATED_BUS = 4;
constexpr unsigned int OF_OVERLAY = 5;
constexpr unsigned int OF_OVERLAY_FREE_CSET = 6;

// Tied to the firmware-node limit, so the two argument arrays cannot drift apart in size when that
// limit changes.
constexpr int MAX_PHANDLE_ARGS = NR_FWNODE_REFERENCE_ARGS;

// Walks that follow phandles (interrupt parents and maps, nexus maps, DMA
// parents) can meet a cycle in a malformed tree: none takes more steps.
constexpr int OF_MAX_PHANDLE_HOPS = 256;

// One decoded list entry: the node the phandle names and the argument cells that follow it. The
// array has a fixed size, so a caller can keep the record on its stack, as of_parse_phandle does;
// count tells how many cells belong to the entry.
struct of_phandle_args {
	struct device_node *node;
	int count;
	u32 cells[MAX_PHANDLE_ARGS];
};

// A position in a list of big-endian cells, where each entry is a phandle followed by its
// arguments. The number of arguments can differ from target to target, so an entry is found by
// walking from the front. In <&a 1 2 &b 3>, where a takes two arguments and b one, the second
// entry starts at cell 3.
struct of_phandle_iterator {
	const char *cells_property;
	int default_count;
	const struct device_node *holder;
	const __be32 *list_limit;
	const __be32 *entry_end;
	const __be32 *args_start;
	u32 entry_count;
	u32 handle;
	struct device_node *target;
};

// Match tables are arrays of these closed by an all-zero entry, which is why they are passed
// without a length. The strings are stored inline and need room for their terminator: 31
// characters for name and type, 127 for compatible.
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

// An alias such as "serial0" splits into the stem "serial" and the id 0. The stem is stored behind
// the record in the same allocation, and sizeof does not count it, so the size must add the stem's
// length plus one for the terminator.
struct of_alias_entry {
	struct list_head link;
	const char *alias_name;
	struct device_node *node;
	int id;
	char stem[];
};

extern struct device_node *of_root;
extern struct device_node *of_chosen;
extern struct device_node *of_aliases;
extern struct device_node *of_stdout;
extern const char *of_stdout_options;
extern struct list_head aliases_lookup;
extern struct kset *of_kset;
// A raw spinlock, so its holder must not sleep and therefore must not take of_mutex. Code that
// needs both takes the mutex first.
extern raw_spinlock_t devtree_lock;
extern struct mutex of_mutex;
extern const struct kobj_type of_node_ktype;
extern const struct fwnode_operations of_fwnode_ops;

// Flag bits, changed atomically.
inline bool of_node_check_flag(const struct device_node *n, unsigned long flag)
{
	return test_bit(flag, &n->flags);
}
inline void of_node_set_flag(struct device_node *n, unsigned long flag) { set_bit(flag, &n->flags); }
inline void of_node_clear_flag(struct device_node *n, unsigned long flag) { clear_bit(flag, &n->flags); }

// Firmware-node view of a node, and back.
inline bool is_of_node(const struct fwnode_handle *fwnode)
{
	// Other kinds of firmware node share the handle type, so the address of the operations table
	// tells them apart. The validity test has to come first, since the comparison reads through
	// the pointer.
	return fwnode_valid(fwnode) && fwnode->ops == &of_fwnode_ops;
}
inline struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
	// The handle is checked before the offset is subtracted, because container_of on a handle of
	// another kind would yield a pointer to unrelated memory. The cast drops const, so the caller
	// gets a writable node even from a const handle.
	return is_of_node(fwnode) ? container_of(const_cast<struct fwnode_handle *>(fwnode), struct device_node, fw_handle)
				  : nullptr;
}
inline struct fwnode_handle *of_node_to_fwnode(const struct device_node *node)
{
	// Null is passed through by hand: taking the member's address from a null node would give a
	// small non-null pointer that later null checks miss.
	return node ? const_cast<struct fwnode_handle *>(&node->fw_handle) : nullptr;
}
struct fwnode_handle *of_fwnode_handle(const struct device_node *np);
u32 of_node_phandle(const struct device_node *np);
unsigned long of_node_flags(const struct device_node *np);

// Node initialisation (the unflattening and node duplication).
void of_node_init(struct device_node *node);

// Reference counting.
struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);
void of_node_release(struct kobject *kobj);

// Name and type tests; the base name is the part of path_component after its last '/'.
const char *kbasename_of(const struct device_node *np);
bool of_node_name_eq(const struct device_node *np, const char *name);
bool of_node_name_prefix(const struct device_node *np, const char *prefix);
bool of_device_is_big_endian(const struct device_node *device);
// Tests for a missing parent and does not compare with of_root, so a node not linked under a
// parent also counts. Null gives false.
inline bool of_node_is_root(const struct device_node *node) { return node && !node->parent; }
// Despite its name this gives one path component, not the path from the root. The placeholder lets
// messages print a null node without a check of their own.
inline const char *of_node_full_name(const struct device_node *np) { return np ? np->path_component : "<no-node>"; }

// Walking.
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_available_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_next_reserved_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_get_compatible_child(const struct device_node *parent, const char *compatible);
struct device_node *of_get_next_cpu_node(struct device_node *prev);
struct device_node *of_find_all_nodes(struct device_node *prev);
struct device_node *__of_find_all_nodes(struct device_node *prev);

// Searches from after `from` in tree order; the reference on from is dropped.
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compat);
struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name);
struct device_node *of_find_matching_node_and_match(struct device_node *from, const struct of_device_id *matches,
						    const struct of_device_id **match);
// The search uses up the reference on from, so a loop can feed each result back in without a put,
// but one that leaves early still owes of_node_put for the node it holds. A caller that needs from
// afterwards must take an extra reference first.
inline struct device_node *of_find_matching_node(struct device_node *from, const struct of_device_id *matches)
{
	return of_find_matching_node_and_match(from, matches, nullptr);
}
struct device_node *of_find_node_opts_by_path(const char *path, const char **opts);
inline struct device_node *of_find_node_by_path(const char *path) { return of_find_node_opts_by_path(path, nullptr); }
struct device_node *of_find_node_by_phandle(phandle handle);
void __of_phandle_cache_inv_entry(phandle handle);

// Properties.
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *node, const char *name, int *lenp);
const void *__of_get_property(const struct device_node *np, const char *name, int *lenp);
int of_add_property(struct device_node *np, struct property *prop);
int of_remove_property(struct device_node *np, struct property *prop);
int of_update_property(struct device_node *np, struct property *newprop);
int __of_add_property(struct device_node *np, struct property *prop);
int __of_remove_property(struct device_node *np, struct property *prop);
int __of_update_property(struct device_node *np, struct property *newprop, struct property **oldprop);
// Looks for the property record and not its value, so a property with an empty value still counts
// as present. The null argument says that the length is not wanted.
inline bool of_property_present(const struct device_node *np, const char *name)
{
	return of_find_property(np, name, nullptr) != nullptr;
}
// Presence alone means true and the value is not read: a property holding the cell 0 also reads as
// true.
inline bool of_property_read_bool(const struct device_node *np, const char *name) { return of_property_present(np, name); }

// Compatibility and matching.
int __of_device_is_compatible(const struct device_node *device, const char *compat, const char *type,
			      const char *name);
int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_compatible_match(const struct device_node *device, const char *const *compat);
bool of_machine_compatible_match(const char *const *compats);
inline bool of_machine_is_compatible(const char *compat)
{
	// The matcher takes a list ended by null, so the single string is wrapped in one. The array
	// lives on this stack frame and is valid just for the call.
	const char *compats[] = {compat, nullptr};
	return of_machine_compatible_match(compats);
}
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node);
int of_alias_from_compatible(const struct device_node *node, char *alias, int len);

// Status.
bool of_device_is_available(const struct device_node *device);
bool __of_device_is_available(const struct device_node *device);
bool __of_device_is_fail(const struct device_node *device);
bool __of_device_is_reserved(const struct device_node *device);

// Cells.
int of_n_addr_cells(const struct device_node *np);
int of_n_size_cells(const struct device_node *np);
int of_bus_n_addr_cells(const struct device_node *np);
int of_bus_n_size_cells(const struct device_node *np);

// Phandle lists.
int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np, const char *list_name,
			     const char *cells_name, int cell_count);
int of_phandle_iterator_next(struct of_phandle_iterator *it);
int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size);
int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
				 int cell_count, int index, struct of_phandle_args *out_args);
int of_count_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name);
int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name, const char *stem_name,
				   int index, struct of_phandle_args *out_args);
void of_print_phandle_args(const char *msg, const struct of_phandle_args *args);
inline int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
				      int index, struct of_phandle_args *out_args)
{
	// With a cells name, each target states its own argument count and -1 marks that no fixed
	// count is supplied. Without a name there is nothing to look up, so the count is 0 and the
	// list is read as bare phandles.
	return __of_parse_phandle_with_args(np, list_name, cells_name, cells_name ? -1 : 0, index, out_args);
}
inline int of_parse_phandle_with_fixed_args(const struct device_node *np, const char *list_name, int cell_count,
					    int index, struct of_phandle_args *out_args)
{
	// No property is consulted, so each entry has the same size. With cell_count 2 an entry takes
	// three cells, the phandle and two arguments, and index 1 starts at cell 3.
	return __of_parse_phandle_with_args(np, list_name, nullptr, cell_count, index, out_args);
}
inline int of_parse_phandle_with_optional_args(const struct device_node *np, const char *list_name,
					       const char *cells_name, int index, struct of_phandle_args *out_args)
{
	// Differs from of_parse_phandle_with_args in passing 0 where that passes -1, which gives a
	// target without the cells property a count to fall back on: no arguments.
	return __of_parse_phandle_with_args(np, list_name, cells_name, 0, index, out_args);
}
inline struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index)
{
	struct of_phandle_args args;
	// The list is read as bare phandles, so index is simply the cell number. On failure args may
	// be unset and must not be read; the error code is dropped, and the caller cannot tell a
	// missing property from an index past the end.
	if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
		return nullptr;
	return args.node;
}

// Id translation through "<name>-map" and "<name>-map-mask".
int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
	      struct device_node **target, u32 *id_out);

// Aliases and the console.
void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(const struct device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
bool of_console_check(const struct device_node *dn, char *name, int index);

// Typed property readers: -EINVAL missing, -ENODATA no value, -EOVERFLOW
// wrong size, -EILSEQ malformed string list.
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
				       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
					size_t sz_min, size_t sz_max);
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value);
int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size);
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string);
int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
				   size_t sz, int skip);
int of_property_match_string(const struct device_node *np, const char *propname, const char *string);
const __be32 *of_prop_next_u32(const struct property *prop, const __be32 *cur, u32 *pu);
const char *of_prop_next_string(const struct property *prop, const char *cur);

#ifdef MORVA_HOSTED
// Hosted link-time match tables are bare sections with no end entry: copies
// [start, stop) into buf (n entries, the last kept for the all-zero end) and
// returns it.
const struct of_device_id *of_hosted_match_table(const struct of_device_id *start, const struct of_device_id *stop,
						 struct of_device_id *buf, size_t n);
#endif

KERNEL_END

CXX_BEGIN
namespace kernel {

// Fixed-count forms: 0 when exactly sz elements were read.
template <typename T> inline int of_property_read_array(const struct device_node *np, const char *propname,
							T *out_values, size_t sz)
{
	int ret;
	// The width is chosen at compile time and the branches not taken are discarded; with a plain
	// if, the calls with a mismatched pointer type would not compile. The last branch takes every
	// remaining size, so T there has to be a 64-bit type. Each call passes sz as the minimum and 0
	// as the maximum, meaning that no separate upper limit is set.
	if constexpr (sizeof(T) == 1)
		ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
	else if constexpr (sizeof(T) == 2)
		ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
	else if constexpr (sizeof(T) == 4)
		ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
	else
		ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
	// The variable-length readers report success as an element count, which is folded to 0 here: a
	// read of three cells returns 3 and becomes 0, while -EINVAL passes through unchanged.
	return ret >= 0 ? 0 : ret;
}

inline int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out, size_t sz)
{
	// The type of out alone selects the reader, so changing the pointer type changes how many
	// bytes make up an element.
	return of_property_read_array(np, propname, out, sz);
}
inline int of_property_read_u16_array(const struct device_node *np, const char *propname, u16 *out, size_t sz)
{
	return of_property_read_array(np, propname, out, sz);
}
inline int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out, size_t sz)
{
	return of_property_read_array(np, propname, out, sz);
}
inline int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out, size_t sz)
{
	return of_property_read_array(np, propname, out, sz);
}
inline int of_property_read_u8(const struct device_node *np, const char *propname, u8 *out)
{
	return of_property_read_u8_array(np, propname, out, 1);
}
inline int of_property_read_u16(const struct device_node *np, const char *propname, u16 *out)
{
	return of_property_read_u16_array(np, propname, out, 1);
}
inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out)
{
	return of_property_read_u32_array(np, propname, out, 1);
}
inline int of_property_read_s32(const struct device_node *np, const char *propname, s32 *out)
{
	// The cell's bits are stored unchanged through the cast, so 0xffffffff reads back as -1.
	// Signed and unsigned forms of one type may alias, which makes the cast legal.
	return of_property_read_u32(np, propname, (u32 *)out);
}
inline int of_property_count_u8_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, 1);
}
inline int of_property_count_u16_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, 2);
}
inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
	// Counts elements, not bytes: a 12-byte value holds three. A negative result is an error, so
	// test the sign before using it as a size.
	return of_property_count_elems_of_size(np, propname, 4);
}
inline int of_property_count_u64_elems(const struct device_node *np, const char *propname)
{
	return of_property_count_elems_of_size(np, propname, 8);
}
inline int of_property_read_string_array(const struct device_node *np, const char *propname, const char **out_strs,
					 size_t sz)
{
	// The helper's result is returned as it is. Unlike the numeric array readers, success is
	// therefore a count and not 0, and callers must test for a negative value.
	return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}
inline int of_property_count_strings(const struct device_node *np, const char *propname)
{
	// With no output array and a size of 0 nothing is stored, which leaves just the count or an
	// error.
	return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
inline int of_property_read_string_index(const struct device_node *np, const char *propname, int index,
					 const char **output)
{
	// Skips index strings and asks for one: for "uart", "serial", "tty" and index 1 it passes over
	// "uart" and stores "serial".
	int rc = of_property_read_string_helper(np, propname, output, 1, index);
	// Folds the helper's count into 0, so that success looks the same as in the single-value
	// numeric readers.
	return rc < 0 ? rc : 0;
}

} // namespace kernel
CXX_END
