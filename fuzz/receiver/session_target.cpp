#include "fuzz/receiver/session_target.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "jrt/libjrt/codecs.h"
#include "jrt/libjrt/rle.h"
#include "receiver/engine/receiver.h"

namespace {

int load_rle() {
  jrt_codecs.CompressPatch = rle_compress;
  jrt_codecs.DecompressPatch = rle_decompress;
  return 1;
}

}  // namespace

void run_receiver_session_on(const uint8_t* data, size_t size) {
  receiver_set_codec_loader(load_rle);
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return;
  std::thread sender([&] {
    for (size_t at = 0; at < size;) {
      const ssize_t n = ::send(fd[1], data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::shutdown(fd[1], SHUT_WR);
  });
  {
    Jrt_receiver session("localhost");
    session.bridge_receiver(fd[0]);
  }
  ::shutdown(fd[0], SHUT_RDWR);  // a sender still writing is released
  sender.join();
  ::close(fd[0]);
  ::close(fd[1]);
}
