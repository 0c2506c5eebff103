/*
 * The Windows thread calls idlespin makes, under their Windows names.
 * Windows has them; on Linux winthread_linux.cpp provides them.
 */
#ifndef WINTHREAD_H
#define WINTHREAD_H

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#elif defined(__linux__)

typedef void *HANDLE;
typedef int BOOL;

#define THREAD_PRIORITY_IDLE (-15)

/* A pseudo-handle: it stands for whichever thread uses it. */
HANDLE GetCurrentThread(void);

/*
 * Only THREAD_PRIORITY_IDLE on the calling thread: SCHED_IDLE, which runs
 * the thread only when nothing else wants the CPU.  Nonzero on success;
 * zero with errno set on failure.
 */
BOOL SetThreadPriority(HANDLE thread, int priority);

#else
#error "idlespin needs Windows thread priorities or Linux SCHED_IDLE; this platform has neither"
#endif

#endif
