// Registry of pattern-search algorithms and searches over data that arrives
// block by block through a callback.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/list.h"

KERNEL_BEGIN

struct module;
struct ts_config;

#define TS_AUTOLOAD 0x1   // textsearch_prepare: try to load a missing algorithm
#define TS_IGNORECASE 0x2

// The caller's search state; cb holds the block fetcher's own data.
struct ts_state {
	unsigned int offset;
	char cb[48];
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

// A prepared search; the algorithm's private data follows the record.
struct ts_config {
	struct ts_ops *ops;
	int flags;
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);

// Continue a search started with textsearch_find (the offset is kept).
inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

inline void *textsearch_get_pattern(struct ts_config *conf) { return conf->ops->get_pattern(conf); }
inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

// Space for an algorithm's private data after the configuration record.
inline void *ts_config_priv(struct ts_config *conf) { return conf + 1; }

KERNEL_END
