/*
 * worker SECONDS: a fixed CPU-bound job at normal priority.  Prints how
 * many rounds it did, its own CPU time and the wall time, in seconds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double
now(clockid_t clock)
{
	struct timespec ts;

	clock_gettime(clock, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int
main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 1;
	double start = now(CLOCK_MONOTONIC), wall;
	unsigned long long rounds = 0;
	volatile unsigned x = 1;

	do {
		for (int i = 0; i < 100000; i++)
			x = x * 1664525 + 1013904223;
		rounds++;
	} while ((wall = now(CLOCK_MONOTONIC) - start) < seconds);
	printf("%llu %.6f %.6f\n", rounds, now(CLOCK_THREAD_CPUTIME_ID), wall);
	return 0;
}
