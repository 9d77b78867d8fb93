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
  if (p != MAP_FAILED) {
    shared_ = p;
    sharedSize_ = kMaxBitmapBytes;
  }
  // Forked now, while the caller has not started its other threads: no lock
  // of theirs (the sanitiser's allocator has some) is copied held.
  start();
}

BoundedRenderer::~BoundedRenderer() {
  stop(false);
  if (shared_) ::munmap(shared_, sharedSize_);
}

bool BoundedRenderer::start() {
  if (child_ > 0) return true;
  if (!shared_) return false;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // A child left drawing a hostile page must not outlive the tool.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[0]);
    socket_ = fds[1];
    serve();
  }
  ::close(fds[1]);
  child_ = pid;
  socket_ = fds[0];
  return true;
}

void BoundedRenderer::stop(bool kill) {
  if (child_ <= 0) return;
  // Closing the socket ends an idle child; one still drawing is killed.
  if (kill) ::kill(child_, SIGKILL);
  ::close(socket_);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  socket_ = -1;
}

void BoundedRenderer::serve() {
  limitAddressSpace();
  Request request;
  while (receiveAll(socket_, &request, sizeof request)) {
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
    if (!sendAll(socket_, &reply, sizeof reply)) break;
  }
  // No exit handlers and no stdio flush: those belong to the parent.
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
  // for ever instead (a lock held by another thread at fork time).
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
