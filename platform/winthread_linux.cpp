/* GetCurrentThread and SetThreadPriority for Linux, as idlespin needs them. */
#include <errno.h>
#include <sched.h>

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
	 * Pid 0 is the calling thread, not the process.  For SCHED_IDLE the
	 * kernel keeps the thread's nice value as it was.
	 */
	return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}
