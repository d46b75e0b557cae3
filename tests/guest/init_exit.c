/* An init that simply ends: the kernel must refuse to go on without it. */
#include <morva/user.h>

int main(int argc, char **argv, char **envp)
{
	printf("guest: init exits with 42\n");
	exit(42);
}
