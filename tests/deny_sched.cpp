/*
 * deny_sched [-k] PROGRAM [ARG...]: run PROGRAM where every change of
 * scheduling policy fails with EPERM, as under a sandbox that forbids it;
 * with -k, kill PROGRAM there instead, so that its CPU time up to its first
 * try can be read from outside.
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#elif defined(__riscv) && __riscv_xlen == 64
#define ARCH AUDIT_ARCH_RISCV64
#else
#error "deny_sched: add this architecture's audit value"
#endif

#define DENY(nr) \
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), \
	BPF_STMT(BPF_RET | BPF_K, deny)

int
main(int argc, char **argv)
{
	unsigned deny = SECCOMP_RET_ERRNO | EPERM;

	if (argc > 1 && strcmp(argv[1], "-k") == 0) {
		deny = SECCOMP_RET_KILL_PROCESS;
		argv++;
		argc--;
	}
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		DENY(__NR_sched_setscheduler),
		DENY(__NR_sched_setattr),
		DENY(__NR_sched_setparam),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};

	if (argc < 2) {
		fprintf(stderr, "usage: deny_sched [-k] PROGRAM [ARG...]\n");
		return 2;
	}
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
		perror("deny_sched: seccomp");
		return 2;
	}
	execv(argv[1], argv + 1);
	perror("deny_sched: exec");
	return 127;
}
