/*
 * startup RUNS PROGRAM: start PROGRAM RUNS times and time each from the
 * spawn until its thread is under SCHED_IDLE, looked for every 10 us or
 * so.  Prints the median and the largest, in microseconds.
 */
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <vector>

extern char **environ;

static double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: startup RUNS PROGRAM\n");
		return 2;
	}
	int runs = atoi(argv[1]);
	std::vector<double> took;
	char *args[] = {argv[2], NULL};

	for (int i = 0; i < runs; i++) {
		pid_t pid;
		double t0 = now();
		if (posix_spawn(&pid, argv[2], NULL, NULL, args, environ) != 0) {
			perror("startup: spawn");
			return 1;
		}
		int policy;
		/* Look every 10 us, leaving the CPU to the child in between. */
		struct timespec pause = {0, 10000};
		while ((policy = sched_getscheduler(pid)) != SCHED_IDLE &&
		    now() - t0 < 5e6)
			nanosleep(&pause, NULL);
		took.push_back(now() - t0);
		kill(pid, SIGKILL);
		waitpid(pid, NULL, 0);
		if (policy != SCHED_IDLE) {
			fprintf(stderr, "startup: never reached SCHED_IDLE\n");
			return 1;
		}
	}
	std::sort(took.begin(), took.end());
	printf("%.1f %.1f\n", took[took.size() / 2], took.back());
	return 0;
}
