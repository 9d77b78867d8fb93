/* Measures vantor-agent through its pipes, from C so the client's own cost stays small
 * next to the agent's. Prints one JSON object with the figures.
 *
 *   pipe_client AGENT PIPELINED ROUNDTRIPS SPAWNS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static int to_agent, from_agent;
static char rbuf[1 << 16];
static size_t rlen, rpos;

static void die(const char *what) {
  fprintf(stderr, "pipe_client: %s: %s\n", what, strerror(errno));
  exit(1);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void write_all(int fd, const char *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    p += w;
    n -= (size_t)w;
  }
}

/* Reads until `lines` more line feeds have arrived; copies the last line into `last`. */
static void read_lines(long lines, char *last, size_t last_size) {
  size_t used = 0;
  while (lines > 0) {
    if (rpos == rlen) {
      ssize_t r = read(from_agent, rbuf, sizeof rbuf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        fprintf(stderr, "pipe_client: the agent's output ended\n");
        exit(1);
      }
      rlen = (size_t)r;
      rpos = 0;
    }
    char *nl = memchr(rbuf + rpos, '\n', rlen - rpos);
    size_t end = nl ? (size_t)(nl - rbuf) : rlen;
    if (last && used + (end - rpos) < last_size) {
      memcpy(last + used, rbuf + rpos, end - rpos);
      used += end - rpos;
    }
    rpos = nl ? end + 1 : rlen;
    if (nl) {
      --lines;
      if (last) last[used] = 0;
      used = 0;
    }
  }
}

static long rss_kb(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

struct stats {
  double median, p99, mean;
};

static struct stats summarise(double *v, long n) {
  double sum = 0;
  for (long i = 0; i < n; ++i) sum += v[i];
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  struct stats s = {v[n / 2], v[(long)(n * 0.99)], sum / n};
  return s;
}

static struct stats round_trips(const char *request, long n) {
  double *t = malloc(sizeof(double) * (size_t)n);
  size_t len = strlen(request);
  for (long i = 0; i < n; ++i) {
    double t0 = now_us();
    write_all(to_agent, request, len);
    read_lines(1, NULL, 0);
    t[i] = now_us() - t0;
  }
  struct stats s = summarise(t, n);
  free(t);
  return s;
}

struct burst {
  char *data;
  size_t len;
};

static void *writer(void *arg) {
  struct burst *b = arg;
  write_all(to_agent, b->data, b->len);
  return NULL;
}

/* Wall time of one spawned `xdotool getmouselocation`, output read through a pipe as a host
 * would read it. */
static struct stats spawned(long n) {
  double *t = malloc(sizeof(double) * (size_t)n);
  char *argv[] = {"xdotool", "getmouselocation", NULL};
  char buf[256];
  for (long i = 0; i < n; ++i) {
    int p[2];
    if (pipe2(p, O_CLOEXEC)) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    double t0 = now_us();
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", &fa, NULL, argv, environ)) die("spawn xdotool");
    close(p[1]);
    while (read(p[0], buf, sizeof buf) > 0) {
    }
    int status;
    waitpid(pid, &status, 0);
    t[i] = now_us() - t0;
    close(p[0]);
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "pipe_client: xdotool failed\n");
      exit(1);
    }
  }
  struct stats s = summarise(t, n);
  free(t);
  return s;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: pipe_client AGENT PIPELINED ROUNDTRIPS SPAWNS\n");
    return 2;
  }
  const char *agent = argv[1];
  long pipelined = atol(argv[2]), trips = atol(argv[3]), spawns = atol(argv[4]);
  signal(SIGPIPE, SIG_IGN);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  char *agent_argv[] = {(char *)agent, NULL};
  if (posix_spawn(&pid, agent, &fa, NULL, agent_argv, environ)) die("spawn agent");
  close(in[0]);
  close(out[1]);
  to_agent = in[1];
  from_agent = out[0];

  char line[512];
  read_lines(1, line, sizeof line);
  if (!strstr(line, "\"ready\"")) {
    fprintf(stderr, "pipe_client: no ready event: %s\n", line);
    return 1;
  }

  round_trips("{\"id\":0,\"cmd\":\"hello\"}\n", 2000); /* warm-up */
  struct stats hello = round_trips("{\"id\":1,\"cmd\":\"hello\"}\n", trips);
  struct stats cursor = round_trips("{\"id\":2,\"cmd\":\"cursor\"}\n", trips);
  usleep(300000);
  long idle_rss = rss_kb(pid);

  struct burst b;
  b.data = malloc((size_t)pipelined * 48);
  b.len = 0;
  for (long i = 0; i < pipelined; ++i)
    b.len += (size_t)sprintf(b.data + b.len, "{\"id\":%ld,\"cmd\":\"hello\"}\n", i);
  pthread_t w;
  double t0 = now_us();
  pthread_create(&w, NULL, writer, &b);
  read_lines(pipelined, line, sizeof line);
  double burst_us = now_us() - t0;
  pthread_join(w, NULL);
  char expect[64];
  snprintf(expect, sizeof expect, "\"id\":%ld", pipelined - 1);
  if (!strstr(line, expect)) {
    fprintf(stderr, "pipe_client: last reply is not the last request's: %s\n", line);
    return 1;
  }
  usleep(300000);
  long burst_rss = rss_kb(pid);

  close(to_agent);
  int status;
  waitpid(pid, &status, 0);

  struct stats spawn = spawned(spawns);

  printf("{\"pipelined\":%ld,\"pipelinedSeconds\":%.6f,\"helloPerSecond\":%.0f,"
         "\"roundTrips\":%ld,\"helloMedianUs\":%.2f,\"helloP99Us\":%.2f,\"helloMeanUs\":%.2f,"
         "\"cursorMedianUs\":%.2f,\"cursorP99Us\":%.2f,"
         "\"spawns\":%ld,\"spawnMedianUs\":%.1f,\"spawnP99Us\":%.1f,"
         "\"idleRssKb\":%ld,\"afterBurstRssKb\":%ld,\"agentExit\":%d}\n",
         pipelined, burst_us / 1e6, pipelined / (burst_us / 1e6), trips, hello.median, hello.p99,
         hello.mean, cursor.median, cursor.p99, spawns, spawn.median, spawn.p99, idle_rss, burst_rss,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
