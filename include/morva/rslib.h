// Reed-Solomon codec over GF(2^m) for byte data.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/list.h"

KERNEL_BEGIN

// One per distinct parameter set, shared by every handle with those parameters.
struct rs_codec {
	int mm;            // bits per symbol
	int nn;            // symbols per code word, 2^mm - 1
	u16 *alpha_to;     // power form
	u16 *index_of;     // log form; index_of[0] = nn stands for log 0
	u16 *genpoly;      // generator polynomial, log form
	int nroots;
	int fcr;           // first consecutive root, log form
	int prim;          // primitive element, log form
	int iprim;         // prim-th root of 1, log form
	int gfpoly;
	int (*gffunc)(int);
	int users;
	struct list_head list;
};

// A handle: the codec and the decoder's scratch space (8 arrays of nroots + 1).
struct rs_control {
	struct rs_codec *codec;
	u16 buffers[];
};

struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp);
struct rs_control *init_rs_non_canonical(int symsize, int (*gffunc)(int), int fcr, int prim,
					 int nroots);
void free_rs(struct rs_control *rs);
int encode_rs8(struct rs_control *rs, u8 *data, int len, u16 *par, u16 invmsk);
int decode_rs8(struct rs_control *rs, u8 *data, u16 *par, int len, u16 *s, int no_eras,
	       int *eras_pos, u16 invmsk, u16 *corr);

inline struct rs_control *init_rs(int symsize, int gfpoly, int fcr, int prim, int nroots)
{
	return init_rs_gfp(symsize, gfpoly, fcr, prim, nroots, GFP_KERNEL);
}

KERNEL_END
