/* idlespin: keep one processor busy with time nobody else wants. */
#include "winthread.h"

int
main(int, char **, char **)
{
	(void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);

	/*
	 * C++ lets the optimiser assume a loop without side effects ends,
	 * and delete it.  An empty volatile asm counts as a side effect but
	 * emits nothing, so what is left is a jump to itself.
	 */
	for (;;)
		__asm__ __volatile__("");
}
