// Text search framework: algorithms register by name; users prepare a
// configuration by name and search data fetched block by block.
#include "morva/textsearch.h"
#include "morva/err.h"
#include "morva/module.h"
#include "morva/rculist.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/string.h"

// Keeps a list of search algorithms keyed by name; writers serialize on ts_mod_lock, while lookups
// walk the list under RCU. textsearch_prepare resolves a name, pins the algorithm's module and
// lets its init build a configuration, and textsearch_destroy undoes both. Data reaches a search
// through the configuration's get_next_block, which textsearch_find_continuous points at a fetcher
// for one flat buffer.
KERNEL_BEGIN

static LIST_HEAD(ts_ops);
static DEFINE_SPINLOCK(ts_mod_lock);

// The linear fetcher's data in the state's cb area.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(((ts_state *)nullptr)->cb));

static struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;
	rcu_read_guard rcu;
	list_for_each_entry_rcu(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			// The reference is taken before the read section ends, so the owner stays pinned once
			// RCU no longer protects the entry. If it cannot be taken, the algorithm counts as not
			// found.
			if (!try_module_get(o->owner))
				o = nullptr;
			return o;
		}
	}
	return nullptr;
}

int textsearch_register(struct ts_ops *ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	struct ts_ops *o;
	spin_guard g(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;
	spin_guard g(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				    struct ts_state *state)
{
	auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
	// With len 10, a call at consumed 4 yields data + 4 and 6 bytes; at 10 it returns 0 and leaves
	// *dst alone.
	if (consumed < st->len) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	auto *st = reinterpret_cast<ts_linear_state *>(state->cb);
	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

// Only plain algorithm names may become module requests: the name comes from
// the caller and must not be able to name an arbitrary module or path.
static bool ts_name_loadable(const char *name)
{
	if (!*name)
		return false;
	for (const char *p = name; *p; p++) {
		if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
			return false;
	}
	return true;
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	if (len == 0)
		return ERR_PTR(-EINVAL);

	struct ts_ops *ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD) && ts_name_loadable(algo)) {
		// The request's result is ignored: the second lookup decides, since a module helps only
		// once its algorithm is registered.
		request_module("ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR(-ENOENT);

	struct ts_config *conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		// Drops the reference from lookup_ts_algo; after a successful init it is held until
		// textsearch_destroy.
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

KERNEL_END
