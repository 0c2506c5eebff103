/*
 * winprobe SPINNER CASE CLASS SECONDS: start SPINNER with the command line
 * of CASE in priority class CLASS, watch it for SECONDS through the Windows
 * API, end it with TerminateProcess and print what was seen,
 * one "key=value" a line, for test_wine.py to judge.  Also starts itself
 * with the argument "-", which ends at once, to time a bare start-up.
 * winprobe - : do nothing.
 * winprobe list NAME: every running process of image NAME, one a line:
 * "process=PID class=CLASS path=PATH", then its threads' priorities.
 * winprobe run COMMAND: start COMMAND as Task Scheduler starts a task's
 * action, its variables expanded; print its exit code once it has ended.
 * winprobe exec FILE COMMAND: run COMMAND with this program's standard
 * handles and write its exit code to FILE once it has ended: the tests
 * read that, not the status Wine's loader ends with (see wineprefix.py).
 */
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static std::string
arguments(const char *name)
{
	std::string s;

	if (strcmp(name, "none") == 0)
		return s;
	if (strcmp(name, "many") == 0) {
		for (int i = 0; i < 2000; i++)
			s += " a" + std::to_string(i);
		return s;
	}
	if (strcmp(name, "quotes") == 0)
		return " \"unbalanced \\\" 'single \"\"\"";
	if (strcmp(name, "long") == 0)
		return " " + std::string(30000, 'x');
	fprintf(stderr, "winprobe: no case %s\n", name);
	exit(2);
}

static unsigned long long
ticks(FILETIME t)
{
	return (unsigned long long)t.dwHighDateTime << 32 | t.dwLowDateTime;
}

static unsigned long long
thread_cpu(HANDLE thread)
{
	FILETIME created, ended, kernel, user;

	if (!GetThreadTimes(thread, &created, &ended, &kernel, &user))
		return 0;
	return ticks(kernel) + ticks(user);
}

/* The process's threads as the system lists them; prints each one's priority. */
static int
threads(DWORD pid)
{
	HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
	THREADENTRY32 te;
	int n = 0;

	te.dwSize = sizeof te;
	for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
		if (te.th32OwnerProcessID != pid)
			continue;
		HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
		printf("thread_priority=%d\n", t ? GetThreadPriority(t) : -999);
		if (t)
			CloseHandle(t);
		n++;
	}
	CloseHandle(snap);
	return n;
}

/* What the spinner must leave as it was: class, affinity, boosting. */
static void
settings(const char *when, PROCESS_INFORMATION *pi)
{
	DWORD_PTR mask = 0, sysmask;
	BOOL boost = -1, pboost = -1;

	GetProcessAffinityMask(pi->hProcess, &mask, &sysmask);
	GetThreadPriorityBoost(pi->hThread, &boost);
	GetProcessPriorityBoost(pi->hProcess, &pboost);
	printf("class_%s=%#lx\n", when, GetPriorityClass(pi->hProcess));
	printf("affinity_%s=%#lx\n", when, (unsigned long)mask);
	printf("boost_disabled_%s=%d,%d\n", when, boost, pboost);
}

/*
 * Idle time so far of the processors this process may run on, together:
 * a test pinned to some of the machine's must not count the others' as
 * spare.  All of them where the system gives no processor's own.
 */
static unsigned long long
system_idle(void)
{
	SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION cpu[64];
	DWORD_PTR mine, all;
	ULONG got;
	FILETIME idle, kernel, user;
	unsigned long long sum = 0;

	if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all) &&
	    NtQuerySystemInformation(SystemProcessorPerformanceInformation,
	    cpu, sizeof cpu, &got) >= 0) {
		for (ULONG i = 0; i < got / sizeof cpu[0] && i < 8 * sizeof mine; i++)
			if (mine >> i & 1)
				sum += cpu[i].IdleTime.QuadPart;
		return sum;
	}
	if (!GetSystemTimes(&idle, &kernel, &user))
		return 0;
	return ticks(idle);
}

/*
 * CPU time, in 100 ns units, of the thread of a run of this program that
 * does nothing.  (Wine keeps thread times current; its process times lag.)
 */
static unsigned long long
bare_start_up(const char *self)
{
	STARTUPINFOA si = {};
	PROCESS_INFORMATION pi;
	std::string cmd = std::string("\"") + self + "\" -";
	unsigned long long cpu;

	si.cb = sizeof si;
	if (!CreateProcessA(self, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL,
	    &si, &pi))
		return 0;
	/* The test bounds the wait: a busy machine may take long. */
	WaitForSingleObject(pi.hProcess, INFINITE);
	cpu = thread_cpu(pi.hThread);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return cpu;
}

static DWORD
pending(HANDLE pipe)
{
	DWORD n = 0;

	PeekNamedPipe(pipe, NULL, 0, NULL, &n, NULL);
	return n;
}

/* The running processes of image NAME, as the system lists them. */
static int
list(const char *name)
{
	HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
	PROCESSENTRY32 pe;

	pe.dwSize = sizeof pe;
	for (BOOL ok = Process32First(snap, &pe); ok; ok = Process32Next(snap, &pe)) {
		if (_stricmp(pe.szExeFile, name) != 0)
			continue;
		HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE,
		    pe.th32ProcessID);
		char path[MAX_PATH] = "?";
		DWORD size = sizeof path;
		if (p)
			QueryFullProcessImageNameA(p, 0, path, &size);
		printf("process=%lu class=%#lx path=%s\n", pe.th32ProcessID,
		    p ? GetPriorityClass(p) : 0, path);
		if (p)
			CloseHandle(p);
		threads(pe.th32ProcessID);
	}
	CloseHandle(snap);
	return 0;
}

/* A task's action, started as Task Scheduler starts it. */
static int
run(const char *command)
{
	static char line[32768];
	STARTUPINFOA si = {};
	PROCESS_INFORMATION pi;
	DWORD code = STILL_ACTIVE;

	si.cb = sizeof si;
	if (!ExpandEnvironmentStringsA(command, line, sizeof line)) {
		printf("error=ExpandEnvironmentStrings %lu\n", GetLastError());
		return 1;
	}
	if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &si,
	    &pi)) {
		printf("error=CreateProcess %lu\n", GetLastError());
		return 1;
	}
	/* The test bounds the wait: a busy machine may take long. */
	WaitForSingleObject(pi.hProcess, INFINITE);
	GetExitCodeProcess(pi.hProcess, &code);
	printf("exit_code=%lu\n", code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return 0;
}

static int
exec(const char *file, const char *command)
{
	static char line[32768];
	STARTUPINFOA si = {};
	PROCESS_INFORMATION pi;
	DWORD code = STILL_ACTIVE;
	FILE *f;

	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	snprintf(line, sizeof line, "%s", command);
	if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si,
	    &pi)) {
		fprintf(stderr, "winprobe exec: CreateProcess %lu\n", GetLastError());
		return 1;
	}
	WaitForSingleObject(pi.hProcess, INFINITE);
	GetExitCodeProcess(pi.hProcess, &code);
	if (!(f = fopen(file, "w")) || fprintf(f, "%lu\n", code) < 0 ||
	    fclose(f) != 0) {
		fprintf(stderr, "winprobe exec: cannot write %s\n", file);
		return 1;
	}
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "-") == 0)
		return 0;
	if (argc == 3 && strcmp(argv[1], "list") == 0)
		return list(argv[2]);
	if (argc == 3 && strcmp(argv[1], "run") == 0)
		return run(argv[2]);
	if (argc == 4 && strcmp(argv[1], "exec") == 0)
		return exec(argv[2], argv[3]);
	if (argc != 5) {
		fprintf(stderr, "usage: winprobe SPINNER CASE CLASS SECONDS\n"
		    "       winprobe list NAME\n       winprobe run COMMAND\n");
		return 2;
	}
	const char *spinner = argv[1];
	DWORD cls = strtoul(argv[3], NULL, 0);
	DWORD hold = strtoul(argv[4], NULL, 0) * 1000;

	SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
	HANDLE out_r, out_w, err_r, err_w, in_r, in_w;
	CreatePipe(&out_r, &out_w, &sa, 0);
	CreatePipe(&err_r, &err_w, &sa, 0);
	CreatePipe(&in_r, &in_w, &sa, 0);
	SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);

	STARTUPINFOA si = {};
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in_r;
	si.hStdOutput = out_w;
	si.hStdError = err_w;
	PROCESS_INFORMATION pi;
	std::string cmd = std::string("\"") + spinner + "\"" + arguments(argv[2]);
	if (!CreateProcessA(spinner, &cmd[0], NULL, NULL, TRUE, CREATE_SUSPENDED,
	    NULL, NULL, &si, &pi)) {
		printf("error=CreateProcess %lu\n", GetLastError());
		return 1;
	}
	CloseHandle(out_w);
	CloseHandle(err_w);
	CloseHandle(in_r);
	// Wine ignores a class given to CreateProcess, but not this.
	if (cls)
		SetPriorityClass(pi.hProcess, cls);

	settings("before", &pi);

	DWORD start = GetTickCount();
	ResumeThread(pi.hThread);
	int prio;
	/*
	 * Its CPU time read just before a poll that still saw the old
	 * priority: time spent before the change, however late a busy
	 * machine lets this notice it.
	 */
	unsigned long long before_idle = 0, cpu;
	while (cpu = thread_cpu(pi.hThread),
	    (prio = GetThreadPriority(pi.hThread)) != THREAD_PRIORITY_IDLE &&
	    GetTickCount() - start < 20000) {
		before_idle = cpu;
		Sleep(1);
	}
	printf("priority=%d\n", prio);
	printf("cpu_ms_before_idle=%.1f\n", before_idle / 1e4);
	printf("ms_to_idle=%lu\n", GetTickCount() - start);

	unsigned long long cpu0 = thread_cpu(pi.hThread), idle0 = system_idle();
	DWORD t0 = GetTickCount();
	DWORD waited = WaitForSingleObject(pi.hProcess, hold);
	unsigned long long cpu1 = thread_cpu(pi.hThread), idle1 = system_idle();
	double wall = (GetTickCount() - t0 + 1) * 1e4;
	printf("running_after_hold=%d\n", waited == WAIT_TIMEOUT);
	printf("cpu_share=%.3f\n", (cpu1 - cpu0) / wall);
	// What the processors had spare: its own time and their idle time.
	printf("cpu_spare=%.3f\n", (cpu1 - cpu0 + idle1 - idle0) / wall);
	printf("threads=%d\n", threads(pi.dwProcessId));

	settings("after", &pi);
	printf("stdout_bytes=%lu\n", pending(out_r));
	printf("stderr_bytes=%lu\n", pending(err_r));

	TerminateProcess(pi.hProcess, 1);
	/* The test bounds the wait: a busy machine may take long. */
	WaitForSingleObject(pi.hProcess, INFINITE);
	printf("bare_cpu_ms=%.1f\n", bare_start_up(argv[0]) / 1e4);
	return 0;
}
