// A console that keeps what the kernel prints, for tests that check log lines.
// Registered for the object's lifetime; timestamps are off meanwhile.
#pragma once
#include <cstring>
#include <string>
#include "morva/console.h"
#include "morva/printk.h"

namespace morva_test {

struct LogConsole {
	kernel::console con{};
	std::string out;
	static LogConsole *self(kernel::console *c)
	{
		return (LogConsole *)((char *)c - __builtin_offsetof(LogConsole, con));
	}
	static void write(kernel::console *c, const char *s, unsigned n) { self(c)->out.append(s, n); }
	// loglevel: the console log level to set, or -1 to leave it.
	explicit LogConsole(const char *name = "testlog", int loglevel = -1)
	{
		strncpy(con.name, name, sizeof(con.name) - 1);
		con.write = write;
		con.flags = kernel::CON_ENABLED;
		con.index = -1;
		kernel::printk_time = false;
		if (loglevel >= 0)
			console_loglevel = loglevel;
		kernel::register_console(&con);
	}
	~LogConsole()
	{
		kernel::unregister_console(&con);
		kernel::printk_time = true;
	}
	bool has(const std::string &s) const { return out.find(s) != std::string::npos; }
};

} // namespace morva_test
