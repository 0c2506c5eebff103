/*
 * wakeup SECONDS: a normal-priority thread that sleeps 1 ms at a time and
 * notes how late it wakes.  Prints p50, p99 and max lateness in microseconds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

int
main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 1;
	long period = 1000000;
	long n = (long)(seconds * 1e9 / period);
	std::vector<double> late;
	struct timespec next, woke;

	late.reserve(n);
	clock_gettime(CLOCK_MONOTONIC, &next);
	for (long i = 0; i < n; i++) {
		next.tv_nsec += period;
		if (next.tv_nsec >= 1000000000) {
			next.tv_nsec -= 1000000000;
			next.tv_sec++;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
		clock_gettime(CLOCK_MONOTONIC, &woke);
		late.push_back((woke.tv_sec - next.tv_sec) * 1e6 +
		    (woke.tv_nsec - next.tv_nsec) / 1e3);
	}
	std::sort(late.begin(), late.end());
	if (late.empty())
		return 1;
	printf("%.1f %.1f %.1f\n", late[late.size() / 2],
	    late[late.size() * 99 / 100], late.back());
	return 0;
}
