/*
 * layer: the Linux thread calls against what idlespin relies on.  Anything
 * but THREAD_PRIORITY_IDLE on the calling thread's pseudo-handle is refused
 * with EINVAL and changes nothing; that one call gives SCHED_IDLE and keeps
 * nice and affinity.  Prints one line per case; exits 1 if any failed.
 */
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "winthread.h"

static int failed;

/* From the kernel: musl's sched_getscheduler() only says ENOSYS. */
static int
policy_now()
{
	return syscall(SYS_sched_getscheduler, 0);
}

static void
expect(const char *what, bool ok)
{
	printf("%s %s\n", ok ? "ok  " : "FAIL", what);
	failed |= !ok;
}

int
main()
{
	HANDLE self = GetCurrentThread();
	struct {
		const char *what;
		HANDLE thread;
		int priority;
	} refused[] = {
		{"priority -16", self, -16},
		{"THREAD_PRIORITY_LOWEST (-2)", self, -2},
		{"THREAD_PRIORITY_NORMAL (0)", self, 0},
		{"THREAD_PRIORITY_TIME_CRITICAL (15)", self, 15},
		{"priority INT_MIN", self, INT_MIN},
		{"another handle", (HANDLE)&failed, THREAD_PRIORITY_IDLE},
	};
	cpu_set_t before, after;
	int policy = policy_now();

	setpriority(PRIO_PROCESS, 0, 4);
	sched_getaffinity(0, sizeof before, &before);
	expect("it starts at SCHED_OTHER", policy == SCHED_OTHER);
	expect("the pseudo-handle is the same each time", GetCurrentThread() == self);
	for (auto &c : refused) {
		char what[100];

		errno = 0;
		bool no = SetThreadPriority(c.thread, c.priority) == 0;
		snprintf(what, sizeof what, "refuses %s", c.what);
		expect(what, no && errno == EINVAL &&
		    policy_now() == policy);
	}
	expect("THREAD_PRIORITY_IDLE is accepted",
	    SetThreadPriority(self, THREAD_PRIORITY_IDLE) != 0);
	expect("it gives SCHED_IDLE", policy_now() == SCHED_IDLE);
	errno = 0;
	expect("nice is kept", getpriority(PRIO_PROCESS, 0) == 4 && errno == 0);
	sched_getaffinity(0, sizeof after, &after);
	expect("affinity is kept", CPU_EQUAL(&before, &after));
	return failed;
}
