// The floor of the footprint benchmark: the least a collector can do for the agent's host groups.
// Every fast period it reads and parses the files of the per-second groups (/proc/stat,
// /proc/diskstats, /proc/loadavg, /proc/meminfo, /proc/net/dev and each reported interface's link
// speed); every slow period those of the transfer-interval groups (/proc/mounts with statfs of each
// reported filesystem, file handles, the task count and the process states). It keeps no history
// and sends nothing. Usage: floor [fast seconds (1)] [slow seconds (60)]; stops on SIGTERM/SIGINT.
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

// Parsed figures end up here, so the compiler keeps the parsing.
static volatile unsigned long long sink;
static volatile sig_atomic_t stopping;

static void onStop(int sig) {
  (void)sig;
  stopping = 1;
}

// Reads a whole file into buf (NUL-terminated); returns its length, or -1.
static long readFile(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t n = 0;
  while (n + 1 < size) {
    ssize_t r = read(fd, buf + n, size - 1 - n);
    if (r <= 0) break;
    n += (size_t)r;
  }
  close(fd);
  buf[n] = '\0';
  return (long)n;
}

// Adds every number on one line to the sink; returns the start of the next line.
static const char* sumLine(const char* p) {
  unsigned long long total = 0;
  while (*p != '\0' && *p != '\n') {
    if (isdigit((unsigned char)*p)) {
      char* end;
      total += strtoull(p, &end, 10);
      p = end;
    } else {
      ++p;
    }
  }
  sink += total;
  return *p == '\n' ? p + 1 : p;
}

static void sumFile(const char* path) {
  static char buf[1 << 20];
  if (readFile(path, buf, sizeof buf) < 0) return;
  for (const char* p = buf; *p != '\0';) p = sumLine(p);
}

static int hasPrefix(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The example configuration's collector.ifaceprefix.
static const char* const kIfacePrefixes[] = {"eth", "em", "bond", "ens", "enp", "lo"};

// /proc/net/dev: per interface of a reported prefix, its counters and its link speed.
static void readNetDev(void) {
  static char buf[1 << 16];
  char speed[64], path[320];
  if (readFile("/proc/net/dev", buf, sizeof buf) < 0) return;
  const char* p = strchr(buf, '\n');  // two header lines
  if (p != NULL) p = strchr(p + 1, '\n');
  while (p != NULL && *++p != '\0') {
    while (*p == ' ') ++p;
    const char* colon = strchr(p, ':');
    if (colon == NULL) break;
    char name[64];
    size_t len = (size_t)(colon - p) < sizeof name - 1 ? (size_t)(colon - p) : sizeof name - 1;
    memcpy(name, p, len);
    name[len] = '\0';
    int wanted = 0;
    for (size_t i = 0; i < sizeof kIfacePrefixes / sizeof kIfacePrefixes[0]; ++i) {
      if (hasPrefix(name, kIfacePrefixes[i])) wanted = 1;
    }
    p = sumLine(colon + 1) - 1;
    if (!wanted || strchr(name, '/') != NULL) continue;
    snprintf(path, sizeof path, "/sys/class/net/%s/speed", name);
    if (readFile(path, speed, sizeof speed) > 0) sink += strtoull(speed, NULL, 10);
  }
}

// /proc/meminfo: "Key: value kB" lines.
static void readMemInfo(void) {
  static char buf[1 << 14];
  if (readFile("/proc/meminfo", buf, sizeof buf) < 0) return;
  for (const char* p = buf; *p != '\0';) p = sumLine(p);
}

static void readLoadAvg(void) {
  char buf[256];
  if (readFile("/proc/loadavg", buf, sizeof buf) < 0) return;
  double a = 0, b = 0, c = 0;
  if (sscanf(buf, "%lf %lf %lf", &a, &b, &c) == 3) sink += (unsigned long long)(a + b + c);
}

// /proc/mounts: statfs of each filesystem the example configuration reports.
static void readMounts(void) {
  static char buf[1 << 18];
  if (readFile("/proc/mounts", buf, sizeof buf) < 0) return;
  char* save = NULL;
  for (char* line = strtok_r(buf, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char device[512], point[512], type[64];
    if (sscanf(line, "%511s %511s %63s", device, point, type) != 3) continue;
    if (strcmp(type, "ext4") != 0 && strcmp(type, "xfs") != 0 && strcmp(type, "btrfs") != 0) {
      continue;
    }
    if (hasPrefix(device, "/dev/loop") || hasPrefix(point, "/proc") || hasPrefix(point, "/sys") ||
        hasPrefix(point, "/run")) {
      continue;
    }
    struct statfs fs;
    if (statfs(point, &fs) == 0) sink += fs.f_bfree + fs.f_ffree;
  }
}

// The task count over /proc/*/task and the state of every process.
static void readProcesses(void) {
  char path[300], stat[1024];
  DIR* proc = opendir("/proc");
  if (proc == NULL) return;
  struct dirent* e;
  while ((e = readdir(proc)) != NULL) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    snprintf(path, sizeof path, "/proc/%s/task", e->d_name);
    DIR* tasks = opendir(path);
    if (tasks != NULL) {
      struct dirent* t;
      while ((t = readdir(tasks)) != NULL) sink += isdigit((unsigned char)t->d_name[0]) ? 1 : 0;
      closedir(tasks);
    }
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (readFile(path, stat, sizeof stat) < 0) continue;
    const char* paren = strrchr(stat, ')');
    if (paren != NULL && paren[1] == ' ') sink += (unsigned char)paren[2];
  }
  closedir(proc);
}

static void fastPass(void) {
  sumFile("/proc/stat");
  sumFile("/proc/diskstats");
  readLoadAvg();
  readMemInfo();
  readNetDev();
}

static void slowPass(void) {
  readMounts();
  sumFile("/proc/sys/fs/file-nr");
  sumFile("/proc/sys/fs/file-max");
  sumFile("/proc/sys/kernel/pid_max");
  readProcesses();
}

static long argSeconds(int argc, char** argv, int i, long fallback) {
  if (argc <= i) return fallback;
  char* end;
  long v = strtol(argv[i], &end, 10);
  if (*end != '\0' || v < 1) {
    fprintf(stderr, "usage: %s [fast seconds] [slow seconds], both at least 1\n", argv[0]);
    exit(2);
  }
  return v;
}

int main(int argc, char** argv) {
  const long fast = argSeconds(argc, argv, 1, 1);
  const long slow = argSeconds(argc, argv, 2, 60);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  long sinceSlow = slow;  // the slow set runs on the first pass too
  while (!stopping) {
    fastPass();
    if (sinceSlow >= slow) {
      slowPass();
      sinceSlow = 0;
    }
    sinceSlow += fast;
    next.tv_sec += fast;
    // EINTR from a stop signal ends the wait; the loop condition then ends the program.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  return 0;
}
