// Prints the CPU time of a running process in nanoseconds: all its threads, those that have
// already ended included, from the process's CPU-time clock. Used by the footprint benchmark,
// where /proc/<pid>/stat gives the same total only in clock ticks. Usage: proc_cpu <pid>
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

int main(int argc, char** argv) {
  char* end;
  long pid = argc == 2 ? strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || pid < 1) {
    fprintf(stderr, "usage: %s <pid>\n", argv[0]);
    return 2;
  }
  clockid_t clock;
  int err = clock_getcpuclockid((pid_t)pid, &clock);
  if (err != 0) {
    fprintf(stderr, "proc_cpu: process %ld: %s\n", pid, strerror(err));
    return 1;
  }
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) {
    perror("proc_cpu: clock_gettime");
    return 1;
  }
  printf("%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  return 0;
}
