#include "fuzz/receiver/session_target.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "receiver/engine/receiver.h"

namespace {

// At most about 1 s of waiting for the painter per input.
constexpr int kDrainPolls = 10000;

int load_rle() {
  jrt_codecs.CompressPatch = rle_compress;
  jrt_codecs.DecompressPatch = rle_decompress;
  return 1;
}

}  // namespace

void receiver_keep_painter() {
  receiver_set_codec_loader(load_rle);
  static Jrt_receiver* keeper = new Jrt_receiver("localhost");  // never destroyed
  (void)keeper;
}

void run_receiver_session_on(const uint8_t* data, size_t size, bool drain) {
  receiver_set_codec_loader(load_rle);
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return;
  std::atomic<bool> session_over{false};
  std::thread sender([&] {
    for (size_t at = 0; at < size;) {
      const ssize_t n = ::send(fd[1], data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    // The painter gets to paint what was sent before the session ends (an ended session's
    // packets are dropped): wait, bounded, until the session has read everything and the
    // painter has nothing left to do.
    for (int i = 0; drain && !session_over.load() && i < kDrainPolls; ++i) {
      int unread = 0;
      Jrt_painter* painter = receiver_single_painter();
      if (::ioctl(fd[0], FIONREAD, &unread) != 0 || (unread == 0 && (!painter || painter->idle()))) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::shutdown(fd[1], SHUT_WR);
  });
  {
    Jrt_receiver session("localhost");
    session.bridge_receiver(fd[0]);
  }
  session_over.store(true);
  ::shutdown(fd[0], SHUT_RDWR);  // a sender still writing is released
  sender.join();
  ::close(fd[0]);
  ::close(fd[1]);
}
