// rfb_frame_count: a plain VNC viewer that only counts. It connects to an RFB server, asks for
// incremental updates continuously (each one as soon as the previous one arrived, as viewers do)
// and counts the updates that bring pixels of a given rectangle (the GL program's window), over
// a measuring time that starts with the first such update.
//
//   rfb_frame_count --port P --rect X Y W H [--host H] [--seconds S] [--wait S]
//                   [--encodings LIST] [--quality Q] [--compress C]
//
// Prints one line: "rfb updates U, over the window N, fps F, seconds S, bytes B, bytes per frame
// X, pixels per frame Y, encodings E". Exit status 0 when at least two updates over the window
// arrived, 1 otherwise, 2 for a usage error. Every wait is bounded by --wait and --seconds.
#include <linux/tcp.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

// The encodings TigerVNC's viewer prefers (Tight, with CopyRect), the others as fall-backs.
constexpr const char* kEncodingsDefault = "tight copyrect zrle hextile zlib raw";
// TigerVNC's viewer on a fast link picks JPEG quality 8 and compression level 2.
constexpr int kQualityDefault = 8;
constexpr int kCompressDefault = 2;
// A message wait short enough for the deadlines to be checked often.
constexpr int kPollMicroseconds = 100 * 1000;

struct options {
  std::string host = "localhost";
  int port = 0;
  int rect[4] = {0, 0, 0, 0};
  double seconds = 10;
  double wait = 20;
  std::string encodings = kEncodingsDefault;
  int quality = kQualityDefault;
  int compress = kCompressDefault;
};

// Updated by the callbacks, which libvncclient calls from HandleRFBServerMessage on main's thread.
struct counts {
  options opt;
  int64_t updates = 0;
  int64_t over_window = 0;
  int64_t pixels_over_window = 0;  // pixels of the rectangle carried by the counted updates
  int64_t pixels_this_update = 0;
  bool started = false;
  clock_type::time_point first, last;
  uint64_t bytes_at_first = 0, bytes_at_last = 0;
};
counts g;

uint64_t bytes_received(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received;
}

void on_rect(rfbClient*, int x, int y, int w, int h) {
  const int* r = g.opt.rect;
  const int64_t x0 = std::max(x, r[0]), y0 = std::max(y, r[1]);
  const int64_t x1 = std::min(int64_t(x) + w, int64_t(r[0]) + r[2]);
  const int64_t y1 = std::min(int64_t(y) + h, int64_t(r[1]) + r[3]);
  if (x0 < x1 && y0 < y1) g.pixels_this_update += (x1 - x0) * (y1 - y0);
}

void on_update_end(rfbClient* client) {
  ++g.updates;
  const int64_t pixels = g.pixels_this_update;
  g.pixels_this_update = 0;
  // The first update answers the full request: the whole desktop, no frame of the program.
  if (pixels == 0 || g.updates == 1) return;
  const auto now = clock_type::now();
  const uint64_t bytes = bytes_received(client->sock);
  if (!g.started) {
    g.started = true;
    g.first = now;
    g.bytes_at_first = bytes;
  } else {
    g.pixels_over_window += pixels;
  }
  ++g.over_window;
  g.last = now;
  g.bytes_at_last = bytes;
}

// libvncclient's chatter is no figure; errors are reported by this program.
void quiet_log(const char*, ...) {}

int usage() {
  std::fputs("usage: rfb_frame_count --port P --rect X Y W H [--host H] [--seconds S] [--wait S] "
             "[--encodings LIST] [--quality Q] [--compress C]\n",
             stderr);
  return 2;
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const int left = argc - i - 1;
    if (a == "--rect" && left >= 4) {
      for (int k = 0; k < 4; ++k) o->rect[k] = std::atoi(argv[++i]);
    } else if (left < 1) {
      return false;
    } else if (a == "--host") {
      o->host = argv[++i];
    } else if (a == "--port") {
      o->port = std::atoi(argv[++i]);
    } else if (a == "--seconds") {
      o->seconds = std::atof(argv[++i]);
    } else if (a == "--wait") {
      o->wait = std::atof(argv[++i]);
    } else if (a == "--encodings") {
      o->encodings = argv[++i];
    } else if (a == "--quality") {
      o->quality = std::atoi(argv[++i]);
    } else if (a == "--compress") {
      o->compress = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o->port > 0 && o->port < 65536 && o->rect[2] > 0 && o->rect[3] > 0 && o->seconds > 0 &&
         o->wait > 0;
}

void print_figures() {
  const double seconds = g.over_window > 1
                             ? std::chrono::duration<double>(g.last - g.first).count()
                             : 0;
  const int64_t frames = g.over_window - 1;  // the intervals measured
  const double fps = seconds > 0 ? double(frames) / seconds : 0;
  const double bytes = double(g.bytes_at_last - g.bytes_at_first);
  std::printf("rfb updates %lld, over the window %lld, fps %.1f, seconds %.2f, bytes %.0f, "
              "bytes per frame %.0f, pixels per frame %.0f, encodings %s quality %d compress %d\n",
              static_cast<long long>(g.updates), static_cast<long long>(g.over_window), fps,
              seconds, bytes, frames > 0 ? bytes / double(frames) : 0.0,
              frames > 0 ? double(g.pixels_over_window) / double(frames) : 0.0,
              g.opt.encodings.c_str(), g.opt.quality, g.opt.compress);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv, &g.opt)) return usage();
  rfbClientLog = rfbClientErr = quiet_log;
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->serverHost = strdup(g.opt.host.c_str());
  client->serverPort = g.opt.port;
  client->appData.encodingsString = g.opt.encodings.c_str();
  client->appData.qualityLevel = g.opt.quality;
  client->appData.compressLevel = g.opt.compress;
  client->connectTimeout = unsigned(g.opt.wait);
  client->readTimeout = unsigned(g.opt.wait);
  client->GotFrameBufferUpdate = on_rect;
  client->FinishedFrameBufferUpdate = on_update_end;
  char* no_args[] = {argv[0], nullptr};
  int no_argc = 1;
  if (!rfbInitClient(client, &no_argc, no_args)) {  // frees the client on failure
    std::fprintf(stderr, "rfb_frame_count: cannot connect to %s port %d\n", g.opt.host.c_str(),
                 g.opt.port);
    return 1;
  }
  const auto first_deadline = clock_type::now() + std::chrono::duration<double>(g.opt.wait);
  bool ok = true;
  for (;;) {
    const auto now = clock_type::now();
    if (!g.started && now >= first_deadline) break;
    if (g.started && now - g.first >= std::chrono::duration<double>(g.opt.seconds)) break;
    const int ready = WaitForMessage(client, kPollMicroseconds);
    if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
      ok = false;
      break;
    }
  }
  if (!ok) std::fputs("rfb_frame_count: the server closed the connection\n", stderr);
  if (!g.started) std::fputs("rfb_frame_count: no update over the window arrived\n", stderr);
  print_figures();
  rfbClientCleanup(client);
  return g.over_window > 1 ? 0 : 1;
}
