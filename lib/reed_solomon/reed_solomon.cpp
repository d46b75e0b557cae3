// Reed-Solomon codec: field tables and generator polynomials shared per
// parameter set, a parity encoder and a Berlekamp-Massey decoder with Chien
// search and Forney's formula. Handles carry the decoder's scratch space so
// decoding neither allocates nor uses large stack buffers.
#include "morva/rslib.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/mutex.h"
#include "morva/slab.h"
#include "morva/string.h"

// Builds logarithm tables over GF(2^symsize) and a generator polynomial, then encodes and decodes
// with them. Handles with equal parameters share one counted codec, found through a list that
// rslistlock guards along with the counts. Products are done by adding logs modulo nn, and nn
// itself stands for the log of zero, hence the many tests against it. Decoding goes from syndromes
// to locator, positions and error values, and writes only after a final check. Encode and decode
// take no lock; since the scratch belongs to the handle, one handle must not decode twice at once.
KERNEL_BEGIN

static LIST_HEAD(codec_list);
static DEFINE_MUTEX(rslistlock);

// x mod nn without division; valid for any non-negative x.
static inline int rs_modnn(const struct rs_codec *rs, u64 x)
{
	// 2^mm leaves remainder 1 modulo nn, so the high bits can be added to the low ones. With mm =
	// 8, nn = 255 and x = 600: 345, then 1 + 89 = 90.
	while (x >= (u64)rs->nn) {
		x -= rs->nn;
		x = (x >> rs->mm) + (x & rs->nn);
	}
	return (int)x;
}

// Also cleans up a half-built codec: a failed allocation leaves a null pointer, which kfree
// ignores. The codec must be off the list by now.
static void codec_free(struct rs_codec *rs)
{
	kfree(rs->alpha_to);
	kfree(rs->index_of);
	kfree(rs->genpoly);
	kfree(rs);
}

// Runs with rslistlock held, because it adds to codec_list. On failure everything is freed and
// nothing was listed.
static struct rs_codec *codec_init(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim,
				   int nroots, gfp_t gfp)
{
	struct rs_codec *rs = (struct rs_codec *)kzalloc(sizeof(*rs), gfp);
	if (!rs)
		return nullptr;
	INIT_LIST_HEAD(&rs->list);
	rs->mm = symsize;
	rs->nn = (1 << symsize) - 1;
	rs->fcr = fcr;
	rs->prim = prim;
	rs->nroots = nroots;
	rs->gfpoly = gfpoly;
	rs->gffunc = gffunc;

	rs->alpha_to = (u16 *)kmalloc_array(rs->nn + 1, sizeof(u16), gfp);
	rs->index_of = (u16 *)kmalloc_array(rs->nn + 1, sizeof(u16), gfp);
	rs->genpoly = (u16 *)kmalloc_array(rs->nroots + 1, sizeof(u16), gfp);
	if (!rs->alpha_to || !rs->index_of || !rs->genpoly)
		goto fail;

	{
		int nn = rs->nn;
		// Zero has no logarithm; nn takes that slot, and alpha_to[nn] = 0 maps it back.
		rs->index_of[0] = nn;
		rs->alpha_to[nn] = 0;
		int sr;
		if (gfpoly) {
			// Each step multiplies by x and reduces by gfpoly. With symsize 3 and gfpoly 11 the
			// powers are 1, 2, 4, 3, 6, 7, 5, then 1 again after nn = 7 steps.
			sr = 1;
			for (int i = 0; i < nn; i++) {
				rs->index_of[sr] = i;
				rs->alpha_to[i] = sr;
				sr <<= 1;
				if (sr & (1 << symsize))
					sr ^= gfpoly;
				sr &= nn;
				// Back at alpha^0 early: the element's order is below nn.
				if (sr == 1 && i < nn - 1)
					goto fail;
			}
		} else {
			sr = gffunc(0);
			for (int i = 0; i < nn; i++) {
				// A generator function outside the field cannot describe it.
				if (sr < 0 || sr > nn)
					goto fail;
				rs->index_of[sr] = i;
				rs->alpha_to[i] = sr;
				sr = gffunc(sr);
				if (sr == rs->alpha_to[0] && i < nn - 1)
					goto fail;
			}
		}
		// The sequence must come back to alpha^0 after exactly nn steps, else
		// the polynomial is not primitive and the tables would be wrong.
		if (sr != rs->alpha_to[0])
			goto fail;

		int iprim;
		// Finds the inverse of prim modulo nn, which exists only if they share no factor. With nn
		// = 255 and prim = 11, iprim reaches 1276 and 1276 / 11 = 116.
		for (iprim = 1; (iprim % prim) != 0; iprim += nn)
			;
		rs->iprim = iprim / prim;

		u16 *g = rs->genpoly;
		g[0] = 1;
		// Each round multiplies g by (x + alpha^root). j runs downwards so that g[j - 1] still
		// holds its value from the previous round.
		for (int i = 0, root = fcr * prim; i < nroots; i++, root += prim) {
			g[i + 1] = 1;
			for (int j = i; j > 0; j--) {
				if (g[j] != 0)
					g[j] = g[j - 1] ^ rs->alpha_to[rs_modnn(rs, (u64)rs->index_of[g[j]] + root)];
				else
					g[j] = g[j - 1];
			}
			g[0] = rs->alpha_to[rs_modnn(rs, (u64)rs->index_of[g[0]] + root)];
		}
		// Kept as logs from here on, so the encoder needs one addition and one lookup per
		// coefficient.
		for (int i = 0; i <= nroots; i++)
			g[i] = rs->index_of[g[i]];
	}
	rs->users = 1;
	list_add(&rs->list, &codec_list);
	return rs;

fail:
	codec_free(rs);
	return nullptr;
}

static struct rs_control *init_rs_internal(int symsize, int gfpoly, int (*gffunc)(int), int fcr,
					   int prim, int nroots, gfp_t gfp)
{
	// Symbols are kept in 16-bit words.
	if (symsize < 1 || symsize > 16)
		return nullptr;
	if (fcr < 0 || fcr >= (1 << symsize))
		return nullptr;
	if (prim <= 0 || prim >= (1 << symsize))
		return nullptr;
	if (nroots < 0 || nroots >= (1 << symsize))
		return nullptr;

	// One block holds the handle and eight arrays of nroots + 1 words; decode_rs8 carves them out
	// of buffers, so the count here must match its layout.
	size_t bsize = sizeof(u16) * (size_t)(nroots + 1);
	struct rs_control *rs =
		(struct rs_control *)kzalloc(sizeof(*rs) + 8 * bsize, gfp);
	if (!rs)
		return nullptr;

	// Held across both search and build, so two callers with equal parameters cannot each create a
	// codec.
	mutex_guard g(&rslistlock);
	struct rs_codec *cd;
	list_for_each_entry(cd, &codec_list, list) {
		if (symsize != cd->mm || gfpoly != cd->gfpoly || gffunc != cd->gffunc ||
		    fcr != cd->fcr || prim != cd->prim || nroots != cd->nroots)
			continue;
		cd->users++;
		rs->codec = cd;
		return rs;
	}
	cd = codec_init(symsize, gfpoly, gffunc, fcr, prim, nroots, gfp);
	if (!cd) {
		kfree(rs);
		return nullptr;
	}
	rs->codec = cd;
	return rs;
}

struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp)
{
	return init_rs_internal(symsize, gfpoly, nullptr, fcr, prim, nroots, gfp);
}

struct rs_control *init_rs_non_canonical(int symsize, int (*gffunc)(int), int fcr, int prim,
					 int nroots)
{
	// gfpoly 0 is what makes codec_init call gffunc, so it may not be null.
	if (!gffunc)
		return nullptr;
	return init_rs_internal(symsize, 0, gffunc, fcr, prim, nroots, GFP_KERNEL);
}

void free_rs(struct rs_control *rs)
{
	if (!rs)
		return;
	{
		mutex_guard g(&rslistlock);
		struct rs_codec *cd = rs->codec;
		// Count, unlinking and freeing stay under the lock, so init_rs_internal cannot pick up a
		// codec that is going away.
		if (--cd->users == 0) {
			list_del(&cd->list);
			codec_free(cd);
		}
	}
	kfree(rs);
}

// par is the running shift register as well as the result: it is not cleared here, so the caller
// must zero it before a new block.
int encode_rs8(struct rs_control *rsc, u8 *data, int len, u16 *par, u16 invmsk)
{
	struct rs_codec *rs = rsc->codec;
	const int nn = rs->nn, nroots = rs->nroots;
	const u16 *alpha_to = rs->alpha_to, *index_of = rs->index_of, *genpoly = rs->genpoly;
	// Number of leading symbols a shortened block leaves out: nn = 255, nroots = 32 and len = 100
	// give 123.
	int pad = nn - nroots - len;

	if (pad < 0 || pad >= nn)
		return -ERANGE;
	for (int i = 0; i < len; i++) {
		// Log of the incoming symbol plus the oldest register word; nn means the sum is zero and
		// the register merely shifts.
		int fb = index_of[((data[i] ^ invmsk) & nn) ^ par[0]];
		if (fb != nn) {
			for (int j = 1; j < nroots; j++)
				par[j] ^= alpha_to[rs_modnn(rs, (u64)fb + genpoly[nroots - j])];
		}
		memmove(&par[0], &par[1], sizeof(u16) * (nroots - 1));
		par[nroots - 1] = fb != nn ? alpha_to[rs_modnn(rs, (u64)fb + genpoly[0])] : 0;
	}
	return 0;
}

// Returns the number of symbols corrected, 0 if all syndromes are zero, or -EBADMSG. Syndromes
// passed in s must be in log form. eras_pos counts from the start of data, and no_eras must not
// exceed nroots.
int decode_rs8(struct rs_control *rsc, u8 *data, u16 *par, int len, u16 *s, int no_eras,
	       int *eras_pos, u16 invmsk, u16 *corr)
{
	struct rs_codec *rs = rsc->codec;
	const int nn = rs->nn, nroots = rs->nroots, fcr = rs->fcr, prim = rs->prim;
	const int iprim = rs->iprim;
	const u16 *alpha_to = rs->alpha_to, *index_of = rs->index_of;
	const int pad = nn - nroots - len;
	const size_t nr1 = (size_t)nroots + 1;

	BUG_ON(pad < 0 || pad >= nn - nroots);

	u16 *lambda = rsc->buffers;
	u16 *syn = lambda + nr1;
	u16 *b = syn + nr1;
	u16 *t = b + nr1;
	u16 *omega = t + nr1;
	u16 *root = omega + nr1;
	u16 *reg = root + nr1;
	u16 *loc = reg + nr1;

	// Syndromes, in log form.
	if (s) {
		int nonzero = 0;
		for (int i = 0; i < nroots; i++) {
			syn[i] = s[i];
			if (s[i] != nn)
				nonzero = 1;
		}
		if (!nonzero)
			return 0;
	} else {
		// Horner's rule: syndrome i is the received word evaluated at alpha^((fcr + i) * prim).
		// first overwrites what an earlier decode left in the scratch.
		auto feed = [&](int sym, int first) {
			for (int i = 0; i < nroots; i++) {
				if (first || syn[i] == 0)
					syn[i] = sym;
				else
					syn[i] = sym ^ alpha_to[rs_modnn(rs, (u64)index_of[syn[i]] +
									(u64)(fcr + i) * prim)];
			}
		};
		if (len > 0)
			feed((data[0] ^ invmsk) & nn, 1);
		for (int j = 1; j < len; j++)
			feed((data[j] ^ invmsk) & nn, 0);
		for (int j = 0; j < nroots; j++)
			feed(par[j] & nn, len == 0 && j == 0);
		int syn_error = 0;
		for (int i = 0; i < nroots; i++) {
			syn_error |= syn[i];
			syn[i] = index_of[syn[i]];
		}
		if (!syn_error)
			return 0;
	}

	// Erasure locator polynomial.
	memset(&lambda[1], 0, nroots * sizeof(u16));
	lambda[0] = 1;
	if (no_eras > 0) {
		// Each erasure contributes a factor (1 + X x), where X depends on its position in the
		// unshortened block, hence + pad. The last position, nn - 1, gives X = alpha^0 = 1.
		lambda[1] = alpha_to[rs_modnn(rs, (u64)prim * (nn - 1 - (eras_pos[0] + pad)))];
		for (int i = 1; i < no_eras; i++) {
			int u = rs_modnn(rs, (u64)prim * (nn - 1 - (eras_pos[i] + pad)));
			for (int j = i + 1; j > 0; j--) {
				int tmp = index_of[lambda[j - 1]];
				if (tmp != nn)
					lambda[j] ^= alpha_to[rs_modnn(rs, (u64)u + tmp)];
			}
		}
	}
	for (int i = 0; i <= nroots; i++)
		b[i] = index_of[lambda[i]];

	// Berlekamp-Massey: the error+erasure locator polynomial.
	int r = no_eras, el = no_eras;
	while (++r <= nroots) {
		int discr_r = 0;
		for (int i = 0; i < r; i++) {
			if (lambda[i] != 0 && syn[r - i - 1] != nn)
				discr_r ^= alpha_to[rs_modnn(rs, (u64)index_of[lambda[i]] + syn[r - i - 1])];
		}
		discr_r = index_of[discr_r];
		// No discrepancy: lambda already predicts this syndrome, so b is just multiplied by x.
		if (discr_r == nn) {
			memmove(&b[1], b, nroots * sizeof(u16));
			b[0] = nn;
			continue;
		}
		t[0] = lambda[0];
		for (int i = 0; i < nroots; i++) {
			if (b[i] != nn)
				t[i + 1] = lambda[i + 1] ^ alpha_to[rs_modnn(rs, (u64)discr_r + b[i])];
			else
				t[i + 1] = lambda[i + 1];
		}
		if (2 * el <= r + no_eras - 1) {
			// The locator grows. b becomes the old lambda divided by the discrepancy, so it must
			// be taken before t is copied over lambda; + nn keeps the exponent from going
			// negative.
			el = r + no_eras - el;
			for (int i = 0; i <= nroots; i++)
				b[i] = lambda[i] == 0 ? nn
						      : rs_modnn(rs, (u64)index_of[lambda[i]] - discr_r + nn);
		} else {
			memmove(&b[1], b, nroots * sizeof(u16));
			b[0] = nn;
		}
		memcpy(lambda, t, nr1 * sizeof(u16));
	}

	int deg_lambda = 0;
	for (int i = 0; i <= nroots; i++) {
		lambda[i] = index_of[lambda[i]];
		if (lambda[i] != nn)
			deg_lambda = i;
	}
	// Syndromes are non-zero but the locator names no position, so nothing can be repaired.
	if (deg_lambda == 0)
		return -EBADMSG;

	// Chien search for the roots of the locator.
	memcpy(&reg[1], &lambda[1], nroots * sizeof(u16));
	int count = 0;
	// Tries x = alpha^i. reg[j] gains j per round instead of being recomputed, and k tracks the
	// symbol position that belongs to i; with prim = 1, k is i - 1.
	for (int i = 1, k = iprim - 1; i <= nn; i++, k = rs_modnn(rs, (u64)k + iprim)) {
		int q = 1;
		for (int j = deg_lambda; j > 0; j--) {
			if (reg[j] != nn) {
				reg[j] = rs_modnn(rs, (u64)reg[j] + j);
				q ^= alpha_to[reg[j]];
			}
		}
		if (q != 0)
			continue;
		if (k < pad)
			return -EBADMSG;   // a root inside the shortened-away part
		root[count] = i;
		loc[count] = k;
		if (++count == deg_lambda)
			break;
	}
	// Fewer distinct roots than the degree means the locator does not describe a real error
	// pattern.
	if (deg_lambda != count)
		return -EBADMSG;

	// Error evaluator and Forney's formula.
	int deg_omega = deg_lambda - 1;
	// omega is the product of syndromes and locator, cut off below x^deg_lambda.
	for (int i = 0; i <= deg_omega; i++) {
		int tmp = 0;
		for (int j = i; j >= 0; j--) {
			if (syn[i - j] != nn && lambda[j] != nn)
				tmp ^= alpha_to[rs_modnn(rs, (u64)syn[i - j] + lambda[j])];
		}
		omega[i] = index_of[tmp];
	}

	int num_corrected = 0;
	for (int j = count - 1; j >= 0; j--) {
		int num1 = 0;
		for (int i = deg_omega; i >= 0; i--) {
			if (omega[i] != nn)
				num1 ^= alpha_to[rs_modnn(rs, (u64)omega[i] + (u64)i * root[j])];
		}
		// A zero value means this symbol was right, as with an erasure that arrived intact; it is
		// not counted.
		if (num1 == 0) {
			b[j] = 0;
			continue;
		}
		// + nn covers fcr = 0: with root 5 and nn = 255 the exponent is -5 + 255 = 250.
		int num2 = alpha_to[rs_modnn(rs, (u64)((s64)root[j] * (fcr - 1) + nn))];
		int den = 0;
		int top = deg_lambda < nroots - 1 ? deg_lambda : nroots - 1;
		// The derivative over a field of characteristic 2 keeps only odd powers, so i is even and
		// lambda[i + 1] is read; top keeps that index within nroots.
		for (int i = top & ~1; i >= 0; i -= 2) {
			if (lambda[i + 1] != nn)
				den ^= alpha_to[rs_modnn(rs, (u64)lambda[i + 1] + (u64)i * root[j])];
		}
		b[j] = alpha_to[rs_modnn(rs, (u64)index_of[num1] + index_of[num2] + nn - index_of[den])];
		num_corrected++;
	}

	// The corrections must reproduce the received syndromes, else the
	// decoder went past the code's capability: report it, change nothing.
	for (int i = 0; i < nroots; i++) {
		int tmp = 0;
		for (int j = 0; j < count; j++) {
			if (b[j] == 0)
				continue;
			u64 k = (u64)(fcr + i) * prim * (u64)(nn - loc[j] - 1);
			tmp ^= alpha_to[rs_modnn(rs, (u64)index_of[b[j]] + k)];
		}
		if (tmp != alpha_to[syn[i]])
			return -EBADMSG;
	}

	// Here the caller applies the corrections: data stays untouched, eras_pos is overwritten with
	// the positions found, and both arrays need room for up to nroots entries.
	if (corr && eras_pos) {
		for (int i = 0, j = 0; j < count; j++) {
			if (b[j]) {
				corr[i] = b[j];
				eras_pos[i++] = loc[j] - pad;
			}
		}
	} else if (data && par) {
		for (int j = 0; j < count; j++) {
			// With nn = 255, nroots = 32, len = 100 and pad = 123, position 130 is data[7] and
			// position 225 is par[2].
			if (loc[j] < nn - nroots)
				data[loc[j] - pad] ^= (u8)b[j];
			else
				par[loc[j] - pad - len] ^= b[j];
		}
	}
	return num_corrected;
}

KERNEL_END
