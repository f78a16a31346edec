#include "protocol/bridge.h"

#include <atomic>

namespace {

std::atomic<BridgeCallback> g_bridge{nullptr};

}  // namespace

int set_bridge_callback(BridgeCallback cb) {
  g_bridge.store(cb);
  return 0;
}

int call_bridge(int sock) {
  BridgeCallback cb = g_bridge.load();
  return cb ? cb(sock) : 0;
}
