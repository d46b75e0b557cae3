// Kernel log: message entry points, console levels and the pr_* helpers.
#pragma once
#include "morva/types.h"
#include "morva/kern_levels.h"

#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4

// Longest text of one record (without the terminating zero: 1023 bytes).
#define PRINTKRB_RECORD_MAX 1024
#define PRINTK_MESSAGE_MAX 2048
#define CONSOLE_EXT_LOG_MAX 8192

KERNEL_BEGIN

// console_loglevel, default_message_loglevel, minimum_console_loglevel,
// default_console_loglevel.
extern int console_printk[4];

extern int suppress_printk;
extern bool ignore_loglevel;
extern bool printk_time;
extern int printk_delay_msec;
extern int boot_delay;

// Device identification carried by a record (empty strings: no device).
struct dev_printk_info {
	char subsystem[16];
	char device[48];
};

int _printk(const char *fmt, ...) __printf(1, 2);
int _printk_deferred(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_deferred(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
		 const char *fmt, va_list args) __printf(4, 0);
int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
		  const char *fmt, va_list args) __printf(4, 0);

// Length of the level/continuation markers at the start of text; the first
// level found goes to *level, a continuation marker sets flag 8 in *flags.
u16 printk_parse_prefix(const char *text, int *level, u8 *flags);
// The level digit of a "\001N" marker at the start of s, or 0.
char printk_get_level(const char *s);
// s without its leading markers.
const char *printk_skip_level(const char *s);
const char *printk_skip_headers(const char *s);

void __printk_safe_enter(void);
void __printk_safe_exit(void);
void __printk_deferred_enter(void);
void __printk_deferred_exit(void);
bool is_printk_legacy_deferred(void);

int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);
bool is_printk_cpu_sync_owner(void);

void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);
bool printk_percpu_data_ready(void);

int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

// Boot-time log buffer resizing (early: from the architecture set-up).
void setup_log_buf(int early);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);

void console_verbose(void);

// Wait until the consoles have printed everything logged so far.
bool pr_flush(int timeout_ms, bool reset_on_progress);

KERNEL_END

#define console_loglevel (::kernel::console_printk[0])
#define default_message_loglevel (::kernel::console_printk[1])
#define minimum_console_loglevel (::kernel::console_printk[2])
#define default_console_loglevel (::kernel::console_printk[3])

#define printk(fmt, ...) ::kernel::_printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) ::kernel::_printk_deferred(fmt, ##__VA_ARGS__)

// Format-checked but never printed.
#define no_printk(fmt, ...)                         \
	({                                          \
		if (0)                              \
			printk(fmt, ##__VA_ARGS__); \
		0;                                  \
	})

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_default(fmt, ...) printk(KERN_DEFAULT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_devel(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

// Print once per call site.
#define printk_once(fmt, ...)                              \
	({                                                 \
		static bool __print_once;                  \
		bool __ret_print_once = !__print_once;     \
		if (!__print_once) {                       \
			__print_once = true;               \
			printk(fmt, ##__VA_ARGS__);        \
		}                                          \
		__ret_print_once;                          \
	})
#define pr_emerg_once(fmt, ...) printk_once(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
