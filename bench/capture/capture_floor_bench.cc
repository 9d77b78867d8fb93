// The floor a screenshot cannot beat: a bare MIT-SHM capture of the root
// area plus a TurboJPEG encode of an image of the reply's size, in a loop,
// with nothing else (no scaling, no Base64, no protocol).
//
//   capture_floor_bench WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT ROUNDS [PAUSE_MS]
//
// With PAUSE_MS, each round follows a pause of that long, as a request
// after a pause does (idle cores and cold caches), and the CPU time
// counts the rounds only.
// Prints the median milliseconds per round, the JPEG's size, and the CPU
// milliseconds per round of this process (the X server's share not counted).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT ROUNDS\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), ow = std::atoi(argv[3]), oh = std::atoi(argv[4]);
  const int rounds = std::atoi(argv[5]);
  const int pauseMs = argc > 6 ? std::atoi(argv[6]) : 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d || !XShmQueryExtension(d)) {
    std::fprintf(stderr, "no X display with MIT-SHM\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  tjhandle tj = tjInitCompress();
  std::vector<double> ms;
  double cpuMs = 0;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    if (pauseMs > 0) {
      const timespec pause{pauseMs / 1000, (pauseMs % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto t0 = std::chrono::steady_clock::now();
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, reinterpret_cast<unsigned char*>(image->data), std::min(ow, w), image->bytes_per_line,
                std::min(oh, h), TJPF_BGRX, &jpeg, &size, TJSAMP_420, 80, 0);
    bytes = size;
    tjFree(jpeg);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    cpuMs += ((cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6) / rounds;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %zu %.2f\n", ms[ms.size() / 2], bytes, cpuMs);
  tjDestroy(tj);
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  return 0;
}
