#include "sources/bounded_renderer.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/render_size.h"

namespace vantor::ocr {
namespace {

struct Request {
  int index;
  DrawResolution limit;
};

struct Reply {
  int ok;
  int width, height, resolution, horizontalResolution;
};

constexpr std::size_t kMaxBitmapBytes =
    static_cast<std::size_t>(kLongestSide) * static_cast<std::size_t>(kLongestSide);

// Address space the child may add to what it inherits: bounds what a hostile
// page makes Poppler allocate (a 100,000-pixel-wide image inside a page).
constexpr rlim_t kChildExtraAddressSpace = rlim_t{3} << 30;

// A child still drawing after this many times the bound in wall-clock time
// is waiting for something that will not come.
constexpr int kWallBackstopFactor = 12;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool sendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the spawner is asked: a new drawing child (pid 0), or to reap one.
struct SpawnRequest {
  pid_t reap;
};

// Sends the pid of a new child with its end of the socket; -1 and no
// descriptor when the fork failed.
bool sendChild(int control, pid_t pid, int fd) {
  msghdr msg{};
  iovec iov{&pid, sizeof pid};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(control, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof pid);
  }
}

bool receiveChild(int control, pid_t& pid, int& fd) {
  msghdr msg{};
  iovec iov{&pid, sizeof pid};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  while ((n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void limitAddressSpace() {
#if !defined(__SANITIZE_ADDRESS__)
  // statm's first field: the pages mapped now.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  if (!read) return;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{now + kChildExtraAddressSpace, now + kChildExtraAddressSpace};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace

BoundedRenderer::BoundedRenderer(PdfSource& pdf, std::chrono::milliseconds bound)
    : pdf_(pdf), bound_(bound) {
  void* p = ::mmap(nullptr, kMaxBitmapBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) return;
  shared_ = p;
  sharedSize_ = kMaxBitmapBytes;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Neither the spawner nor its children may outlive the tool.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[0]);
    spawn(fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  spawner_ = pid;
  control_ = fds[0];
  start();
}

BoundedRenderer::~BoundedRenderer() {
  stop(false);
  if (spawner_ > 0) {
    ::close(control_);  // the spawner ends once it reads the end
    reap(spawner_);
  }
  if (shared_) ::munmap(shared_, sharedSize_);
}

void BoundedRenderer::spawn(int control) {
  SpawnRequest request{};
  for (;;) {
    const ssize_t n = ::recv(control, &request, sizeof request, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof request)) break;
    if (request.reap > 0) {
      reap(request.reap);
      continue;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      if (!sendChild(control, -1, -1)) break;
      continue;
    }
    const pid_t spawner = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != spawner) ::_exit(0);
      ::close(control);
      ::close(fds[0]);
      serve(fds[1]);
    }
    ::close(fds[1]);
    const bool sent = sendChild(control, pid < 0 ? -1 : pid, pid < 0 ? -1 : fds[0]);
    ::close(fds[0]);
    if (!sent) break;
  }
  // A child still drawing dies with the spawner (its death signal).
  ::_exit(0);
}

bool BoundedRenderer::start() {
  if (child_ > 0) return true;
  if (control_ < 0 || !shared_) return false;
  const SpawnRequest request{0};
  if (!sendAll(control_, &request, sizeof request)) return false;
  pid_t pid = -1;
  int fd = -1;
  if (!receiveChild(control_, pid, fd)) return false;
  child_ = pid;
  socket_ = fd;
  return true;
}

void BoundedRenderer::stop(bool kill) {
  if (child_ <= 0) return;
  // Closing the socket ends an idle child; one still drawing is killed.
  // The pid stays ours to kill until the spawner is asked to reap it.
  if (kill) ::kill(child_, SIGKILL);
  ::close(socket_);
  const SpawnRequest request{child_};
  sendAll(control_, &request, sizeof request);
  child_ = -1;
  socket_ = -1;
}

void BoundedRenderer::serve(int socket) {
  limitAddressSpace();
  Request request;
  while (receiveAll(socket, &request, sizeof request)) {
    Reply reply{0, 0, 0, 0, 0};
    try {
      std::optional<Bitmap> bitmap = pdf_.render(request.index, request.limit);
      if (bitmap && bitmap->gray.size() <= sharedSize_) {
        std::memcpy(shared_, bitmap->gray.data(), bitmap->gray.size());
        reply = {1, bitmap->width, bitmap->height, bitmap->resolution,
                 bitmap->horizontalResolution};
      }
    } catch (...) {
      // Out of memory for this page: it reads as not rendered.
    }
    if (!sendAll(socket, &reply, sizeof reply)) break;
  }
  // No exit handlers and no stdio flush: those belong to the tool.
  ::_exit(0);
}

std::optional<Bitmap> BoundedRenderer::render(int index, DrawResolution limit) {
  if (!start()) return pdf_.render(index, limit);  // no child to be had: draw here
  const Request request{index, limit};
  if (!sendAll(socket_, &request, sizeof request)) {
    stop(true);
    return std::nullopt;
  }
  // The bound is on the child's CPU time, so that a busy machine does not
  // cut real pages short; the wall-clock backstop ends a child that waits
  // for ever instead.
  clockid_t clock = 0;
  const bool haveClock = ::clock_getcpuclockid(child_, &clock) == 0;
  const double cpuStart = haveClock ? cpuSeconds(clock) : 0;
  const auto backstop = std::chrono::steady_clock::now() + bound_ * kWallBackstopFactor;
  Reply reply{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        backstop - std::chrono::steady_clock::now());
    const double cpuUsed = haveClock ? cpuSeconds(clock) - cpuStart : 0;
    if (left.count() <= 0 || cpuUsed > std::chrono::duration<double>(bound_).count()) {
      stop(true);
      return std::nullopt;
    }
    pollfd pfd{socket_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      stop(true);
      return std::nullopt;
    }
    if (ready == 0) continue;  // the checks above end it
    if (!receiveAll(socket_, &reply, sizeof reply)) {
      stop(true);  // the child died drawing the page
      return std::nullopt;
    }
    break;
  }
  if (!reply.ok || reply.width <= 0 || reply.height <= 0 ||
      static_cast<std::size_t>(reply.width) * static_cast<std::size_t>(reply.height) > sharedSize_) {
    return std::nullopt;
  }
  Bitmap bitmap;
  bitmap.width = reply.width;
  bitmap.height = reply.height;
  bitmap.resolution = reply.resolution;
  bitmap.horizontalResolution = reply.horizontalResolution;
  const auto* pixels = static_cast<const std::uint8_t*>(shared_);
  bitmap.gray.assign(pixels, pixels + static_cast<std::size_t>(reply.width) * reply.height);
  return bitmap;
}

}  // namespace vantor::ocr
