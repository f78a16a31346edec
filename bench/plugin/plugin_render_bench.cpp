// The plug-in's render: a 1920x1080 swap image of 8 stripes (as the sender cuts a frame) drawn
// into a viewer's framebuffer through the whole render path (pending image taken, every stripe
// clipped to every box, rows turned top-down, render_done set), for regions of 1, 4 and 16 boxes
// that together cover the frame. Beside it, in the same run, the floor: one memcpy of the same
// bytes. Prints frames per second, the cost per frame and per box, and the ratio to the floor
// against the target of at most 1.5x. Never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_report.h"
#include "receiver/engine/window.h"
#include "receiver/plugin/plugin_backend.h"
#include "receiver/plugin/render.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kStripes = 8;
constexpr int kRuns = 300;
constexpr double kTarget = 1.5;

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A swap image whose patches share the stripes' pixels (never released by the image).
swapimg* image_of(const std::vector<std::vector<uint32_t>>& stripes) {
  auto* image = new swapimg{0, 0, kW, kH, nullptr, free_swapimg};
  const int rows = kH / kStripes;
  for (int s = 0; s < kStripes; ++s) {
    plugin().live_patches.fetch_add(1);
    image->patches = new img{0,       s * rows, kW,       rows,    0, const_cast<uint32_t*>(stripes[s].data()),
                             image->patches, nullptr, free_img, {}};
  }
  return image;
}

// across x down boxes over the frame, each cut short by gap pixels on its right (as windows
// lying over the viewer's one leave it): abutting boxes with gap 0.
std::vector<hbq_box> grid(int across, int down, int gap) {
  std::vector<hbq_box> boxes;
  for (int j = 0; j < down; ++j)
    for (int i = 0; i < across; ++i)
      boxes.push_back({int16_t(kW * i / across), int16_t(kH * j / down),
                       int16_t(kW * (i + 1) / across - gap), int16_t(kH * (j + 1) / down)});
  return boxes;
}

size_t area_bytes(const std::vector<hbq_box>& boxes) {
  size_t n = 0;
  for (const hbq_box& b : boxes) n += size_t(b.x2 - b.x1) * size_t(b.y2 - b.y1) * 4;
  return n;
}

}  // namespace

int main() {
  std::vector<std::vector<uint32_t>> stripes(kStripes);
  for (int s = 0; s < kStripes; ++s) {
    stripes[s].resize(size_t(kW) * (kH / kStripes));
    for (size_t i = 0; i < stripes[s].size(); ++i) stripes[s][i] = uint32_t(i * 2654435761u + s);
  }
  std::vector<uint32_t> source(size_t(kW) * kH, 0x5a5a5a5a);
  std::vector<uint32_t> fb(size_t(kW) * kH, 0);

  const auto time_ms = [](auto&& f) {
    const auto t0 = clock_type::now();
    f();
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
  };
  bench_report::line(
      "plugin render %dx%d, %d stripes, median of %d runs; floor: one memcpy of the bytes the "
      "boxes cover, timed alternately with the render",
      kW, kH, kStripes, kRuns);
  wndw w;
  struct shape {
    int across, down, gap;
  };
  for (const shape& sh : {shape{1, 1, 0}, shape{4, 4, 0}, shape{2, 2, 8}, shape{4, 4, 8}}) {
    const std::vector<hbq_box> boxes = grid(sh.across, sh.down, sh.gap);
    const size_t covered = area_bytes(boxes);
    const hbq_region region{int32_t(boxes.size()), boxes.data()};
    std::vector<double> ms, floor_ms;
    for (int r = 0; r < kRuns; ++r) {
      floor_ms.push_back(time_ms([&] { std::memcpy(fb.data(), source.data(), covered); }));
      w.pending_image = image_of(stripes);
      ms.push_back(time_ms([&] { render_window(&w, fb.data(), kW, region); }));
    }
    const double m = median(ms), floor = median(floor_ms);
    const std::string name =
        std::to_string(boxes.size()) + " boxes" + (sh.gap ? " apart" : ", abutting") + ": render";
    bench_report::versus(name, m, "floor", floor, "ms per frame", 3);
    bench_report::line("%s: %.0f fps, %.4f ms per box; floor %.0f fps (target at most %.1fx floor)",
                       name.c_str(), 1000 / m, m / boxes.size(), 1000 / floor, kTarget);
  }
  release_swapimg(static_cast<swapimg*>(w.current_image));
  w.current_image = nullptr;
  return 0;
}
