// Consoles: the drivers that print kernel log records.
#pragma once
#include "morva/types.h"
#include "morva/semaphore.h"

KERNEL_BEGIN

struct tty_driver;
struct nbcon_write_context;

enum cons_flags {
	CON_PRINTBUFFER = 1,    // replay the whole log when registered
	CON_CONSDEV = 2,        // the preferred console (first in the list)
	CON_ENABLED = 4,
	CON_BOOT = 8,           // boot console, replaced by the first real one
	CON_ANYTIME = 16,       // may print on a CPU that is not online yet
	CON_BRL = 32,           // braille: never prints log records
	CON_EXTENDED = 64,      // prints records in the extended format
	CON_SUSPENDED = 128,
	CON_NBCON = 256,        // non-blocking console
};

#define CONSOLE_REPLAY_LOG CON_PRINTBUFFER
#define CONSOLE_PREFERRED CON_CONSDEV
#define CONSOLE_ENABLED CON_ENABLED
#define CONSOLE_BOOT CON_BOOT
#define CONSOLE_ANYTIME CON_ANYTIME
#define CONSOLE_BRAILLE CON_BRL
#define CONSOLE_EXTENDED CON_EXTENDED
#define CONSOLE_SUSPENDED CON_SUSPENDED
#define CONSOLE_NBCON CON_NBCON

struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*exit)(struct console *co);
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	short index;
	u32 cflag;
	u32 ispeed;
	u32 ospeed;
	u64 seq;
	unsigned long dropped;
	void *data;
	struct list_head node;
	// Non-blocking consoles.
	void (*write_atomic)(struct console *con, struct nbcon_write_context *wctxt);
	void (*write_thread)(struct console *con, struct nbcon_write_context *wctxt);
	void (*device_lock)(struct console *con, unsigned long *flags);
	void (*device_unlock)(struct console *con, unsigned long flags);
	u32 nbcon_state;
	u64 nbcon_seq;
	void *pbufs;
};

// Preferred-console table entries.
#define MAX_CMDLINECONSOLES 8
struct console_cmdline {
	char name[16];
	int index;
	char devname[32];
	bool user_specified;
	char *options;
};

extern struct list_head console_list;
// The console lock: output to the consoles and the printer state.
extern struct semaphore console_sem;
// The console list lock (console_list_lock): registration and flag changes.
extern struct semaphore console_mutex;
extern int preferred_console;
extern bool console_set_on_cmdline;
extern int keep_bootcon;
extern bool console_suspend_enabled;
extern int console_msg_format;
extern bool have_legacy_console;
extern bool have_nbcon_console;
extern bool have_boot_console;

void register_console(struct console *con);
int unregister_console(struct console *con);
int unregister_console_locked(struct console *con) __must_hold(console_mutex);
void console_lock(void) __acquires(console_sem);
int console_trylock(void) __cond_acquires(1, console_sem);
void console_unlock(void) __releases(console_sem);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_list_lock(void) __acquires(console_mutex);
void console_list_unlock(void) __releases(console_mutex);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);
void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);
void console_unblank(void);
struct tty_driver *console_device(int *index);
int add_preferred_console(const char *name, short idx, char *options);
int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx);
void console_force_preferred_locked(struct console *con) __must_hold(console_mutex);
// Modes of console_flush_on_panic.
enum con_flush_mode {
	CONSOLE_FLUSH_PENDING,
	CONSOLE_REPLAY_ALL,
};
void console_flush_on_panic(int mode);
void console_try_replay_all(void);
void printk_legacy_allow_panic_sync(void);

// Parser of the "console=" option (also used by tests).
int console_setup(char *str);

inline short console_srcu_read_flags(const struct console *con)
{
	return __atomic_load_n(&con->flags, __ATOMIC_RELAXED);
}

KERNEL_END

// Walk the registered consoles (inside console_list_lock or a read section).
#define for_each_console(con)                                                              \
	for (struct list_head *__cl = ::kernel::console_list.next;                             \
	     __cl != &::kernel::console_list &&                                                \
	     ((con) = (::kernel::console *)((char *)__cl - __builtin_offsetof(::kernel::console, node)), 1); \
	     __cl = __cl->next)
#define for_each_console_srcu(con) for_each_console(con)
