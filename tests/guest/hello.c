/* The smallest init: check that the loader set up data and bss, say hello
 * on the console, then restart the machine (which ends the emulator run). */
#include <morva/user.h>

static volatile int initialised = 41;
static volatile char zeroed[8192];

int main(int argc, char **argv, char **envp)
{
	CHECK(initialised == 41);
	for (unsigned i = 0; i < sizeof(zeroed); i += 1024)
		CHECK(zeroed[i] == 0);
	initialised++;
	zeroed[4096] = 1;
	CHECK(initialised == 42 && zeroed[4096] == 1);

	printf("guest: hello from user space, pid %d, argc %d, argv[0] %s\n",
	       getpid(), argc, argc > 0 ? argv[0] : "(none)");
	for (char **e = envp; *e; e++)
		printf("guest: env %s\n", *e);
	/* 463 is a gap in the table. */
	printf("guest: unused system call gives %ld\n", syscall(463, 0, 0, 0, 0, 0, 0));
	int r = reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, NULL);
	printf("guest: reboot returned %d\n", r);
	return 1;
}
