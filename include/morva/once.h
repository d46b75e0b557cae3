// Run-once: code in a fast path that runs on the first pass only. The
// caller's done flag decides under once_lock (or once_mutex for the
// sleepable form); the static key guarding the caller's fast path is
// switched off later from a work item, since patching code may sleep.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct static_key;
struct module;

// true: run the once-code now; once_lock stays held with interrupts saved
// in *flags until __do_once_done. false: already done, nothing held.
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags, struct module *mod);
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, struct static_key *once_key, struct module *mod);

KERNEL_END
