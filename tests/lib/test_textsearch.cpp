// Text search framework: registration rules, preparing by name with module
// references and autoloading, and searches over linear and block-wise data.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "fakes/fakes.h"
#include "fakes/module_fake.h"
#include "morva/err.h"
#include "morva/slab.h"
#include "morva/textsearch.h"

using namespace kernel;

namespace {

// The largest unsigned value, since 0 is a valid match position.
constexpr unsigned int NO_MATCH = ~0u;

// A naive algorithm: the pattern follows the configuration record. Matches
// may straddle blocks, so it keeps a window of the pattern's length.
struct naive_priv {
	unsigned int len;
	// Not NUL-terminated: a pattern may fill all 32 bytes, so it must be used together with len.
	char pat[32];
};

int init_calls, destroy_calls;
bool init_fails;

// Puts the ts_config and the private record in one allocation, the record being reached through
// ts_config_priv. Failures come back as an ERR_PTR, not as null, and the call is counted even
// then.
ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	init_calls++;
	if (init_fails || len > 32)
		return ERR_PTR(-EINVAL);
	auto *conf = (ts_config *)kzalloc(sizeof(ts_config) + sizeof(naive_priv), gfp);
	auto *p = (naive_priv *)ts_config_priv(conf);
	p->len = len;
	memcpy(p->pat, pattern, len);
	return conf;
}

// Collects every block from state->offset onwards in seen and searches the whole of it again after
// each one. A match split between blocks is therefore found once its last byte arrives, and a
// block length of 0 ends the search.
unsigned int naive_find(ts_config *conf, ts_state *state)
{
	auto *p = (naive_priv *)ts_config_priv(conf);
	std::string seen;   // test code: the host's containers are fine here
	unsigned int consumed = state->offset, base = state->offset;
	const u8 *data;
	unsigned int n;
	while ((n = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		seen.append((const char *)data, n);
		consumed += n;
		size_t at = seen.find(std::string(p->pat, p->len));
		if (at != std::string::npos) {
			// The next search starts one byte after the start of this match, so overlapping
			// matches are found too. The offset is moved only on a match.
			state->offset = base + at + 1;
			return base + at;
		}
	}
	return NO_MATCH;
}

void naive_destroy(ts_config *) { destroy_calls++; }
void *naive_pattern(ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->pat; }
unsigned int naive_pattern_len(ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->len; }

struct TextSearch : ::testing::Test {
	fakes::module_state mod;
	// Owned by the fake module, so each prepared configuration should show up in mod.refs.
	ts_ops naive{"naive", naive_init, naive_find, naive_destroy, naive_pattern, naive_pattern_len,
		     fakes::fake_module(&mod), {}};
	void SetUp() override
	{
		fakes::reset_modules();
		init_calls = destroy_calls = 0;
		init_fails = false;
		ASSERT_EQ(0, textsearch_register(&naive));
	}
	void TearDown() override { textsearch_unregister(&naive); }
};

TEST_F(TextSearch, RegistrationRules)
{
	// A different object with the same name: the clash is decided by name, not by address.
	ts_ops dup = naive;
	EXPECT_EQ(-EEXIST, textsearch_register(&dup));

	ts_ops incomplete[5] = {naive, naive, naive, naive, naive};
	incomplete[0].name = nullptr;
	incomplete[1].find = nullptr;
	incomplete[2].init = nullptr;
	incomplete[3].get_pattern = nullptr;
	incomplete[4].get_pattern_len = nullptr;
	for (auto &o : incomplete) {
		// Gives the copies a name not yet in use, so that -EINVAL can only come from the missing
		// member and not from a clash with the registered one. The copy without a name stays that
		// way.
		o.name = o.name ? "other" : nullptr;
		EXPECT_EQ(-EINVAL, textsearch_register(&o));
	}

	ts_ops other = naive;
	other.name = "other";
	EXPECT_EQ(-ENOENT, textsearch_unregister(&other));
	EXPECT_EQ(0, textsearch_register(&other));
	EXPECT_EQ(0, textsearch_unregister(&other));
	EXPECT_EQ(-ENOENT, textsearch_unregister(&other));
	// The failed duplicate left the original registered and usable.
	ts_config *conf = textsearch_prepare("naive", "ab", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	textsearch_destroy(conf);
}

TEST_F(TextSearch, PrepareTakesAndReleasesModuleReferences)
{
	// An empty pattern is refused before the algorithm's init is reached, as the unchanged counter
	// shows.
	EXPECT_EQ(-EINVAL, PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, 0)));
	EXPECT_EQ(0, init_calls);

	ts_config *conf = textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(&naive, conf->ops);
	EXPECT_EQ(1, mod.refs);
	EXPECT_EQ(6u, textsearch_get_pattern_len(conf));
	EXPECT_EQ(0, memcmp("needle", textsearch_get_pattern(conf), 6));
	textsearch_destroy(conf);
	EXPECT_EQ(0, mod.refs);
	EXPECT_EQ(1, destroy_calls);

	// An init failure hands its error back and drops the reference.
	init_fails = true;
	EXPECT_EQ(-EINVAL, PTR_ERR(textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0)));
	EXPECT_EQ(0, mod.refs);

	// A module on its way out counts as absent.
	init_fails = false;
	// The algorithm is still registered, but no reference to its module can be taken, so the
	// lookup fails like one for an unknown name.
	mod.going = true;
	EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0)));
}

TEST_F(TextSearch, AutoloadRequestsOnlyPlainNames)
{
	EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, 0)));
	EXPECT_TRUE(fakes::module_requests().empty());

	// The loader registers the algorithm; the second lookup finds it.
	ts_ops kmp = naive;
	kmp.name = "kmp";
	// Stands in for the module loader. The requested name is the algorithm's with "ts_" in front,
	// while registration uses the bare "kmp".
	fakes::on_request_module([&](const std::string &name) {
		if (name == "ts_kmp")
			textsearch_register(&kmp);
		return 0;
	});
	ts_config *conf = textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, TS_AUTOLOAD);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(&kmp, conf->ops);
	EXPECT_EQ(std::vector<std::string>{"ts_kmp"}, fakes::module_requests());
	textsearch_destroy(conf);
	// kmp is local to this test and TearDown unregisters only naive, so it must leave the list
	// here.
	textsearch_unregister(&kmp);

	// Drops the "ts_kmp" entry, so the final check sees only requests made for the bad names.
	fakes::module_requests().clear();
	for (const char *bad : {"../../evil", "a b", "Kmp", "x-y", "", "bm\n"})
		EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare(bad, "ab", 2, GFP_KERNEL, TS_AUTOLOAD)))
			<< bad;
	EXPECT_TRUE(fakes::module_requests().empty());
}

TEST_F(TextSearch, ContinuousSearchAndEmptyData)
{
	ts_config *conf = textsearch_prepare("naive", "lo", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	ts_state state;
	const char text[] = "hello, world, lol";
	EXPECT_EQ(3u, textsearch_find_continuous(conf, &state, text, strlen(text)));
	// The first match at 3 left the offset at 4. The search resumes there and finds "lo" 10 bytes
	// further on, at 14; the third call starts at 15 and finds nothing in "ol".
	EXPECT_EQ(14u, textsearch_next(conf, &state));
	EXPECT_EQ(NO_MATCH, textsearch_next(conf, &state));
	EXPECT_EQ(NO_MATCH, textsearch_find_continuous(conf, &state, text, 0));
	textsearch_destroy(conf);
}

// A caller-supplied fetcher delivering one byte per block: matches that
// straddle blocks are found, and finish runs after every search.
TEST_F(TextSearch, BlockwiseFetchAndFinish)
{
	ts_config *conf = textsearch_prepare("naive", "cde", 3, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	static const char text[] = "abcdefg";
	// Static because the callbacks are plain function pointers, so their lambdas cannot capture
	// anything. It is set to 0 below for repeated runs in one process.
	static int finished;
	finished = 0;
	conf->get_next_block = [](unsigned int consumed, const u8 **dst, ts_config *,
				  ts_state *) -> unsigned int {
		if (consumed >= 7)
			return 0;
		*dst = (const u8 *)text + consumed;
		return 1;
	};
	conf->finish = [](ts_config *, ts_state *) { finished++; };
	ts_state state;
	// Five one-byte blocks are fetched before "cde" is complete; the result is its start, 2, and
	// not the number of bytes consumed.
	EXPECT_EQ(2u, textsearch_find(conf, &state));
	EXPECT_EQ(1, finished);
	textsearch_destroy(conf);
}

} // namespace
