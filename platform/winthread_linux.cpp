/* GetCurrentThread and SetThreadPriority for Linux, as idlespin needs them. */
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "winthread.h"

/* The value Windows uses, so the handle looks the same in a debugger. */
static HANDLE const current_thread = (HANDLE)-2;

HANDLE
GetCurrentThread(void)
{
	return current_thread;
}

BOOL
SetThreadPriority(HANDLE thread, int priority)
{
	struct sched_param param = {};

	if (thread != current_thread || priority != THREAD_PRIORITY_IDLE) {
		errno = EINVAL;
		return 0;
	}
	/*
	 * The system call itself, on the calling thread (tid 0), as Windows
	 * acts on a thread: musl's sched_setscheduler() never reaches the
	 * kernel.  For SCHED_IDLE the kernel keeps the thread's nice value.
	 */
	return syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &param) == 0;
}
