// The renderer's composition of a 1920x1080 desktop with four scaled
// overlays, each clipped to an 8-rectangle region, beside the same images
// and clips composited by pixman alone (same run), unkeyed and keyed; and
// 1280x720 frames through KYXOverlayClient_Update_V2 into the renderer
// beside memcpy of the same frames.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <vector>

#include "hosts/overlay/layout.h"
#include "hosts/overlay/renderer.h"
#include "overlay/client_api.h"

namespace kyx::overlay_host {
namespace {

Frame Pattern(int32_t w, int32_t h, uint32_t seed) {
  Frame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(size_t(w) * h);
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = 0xFF000000u | uint32_t(i * seed);
  return f;
}

struct Scene {
  Renderer renderer;
  Frame desktop = Pattern(1920, 1080, 7);
  Frame image = Pattern(640, 360, 13);
  std::vector<uint32_t> ids;
  std::vector<Box> rects;
  std::vector<std::vector<KYXOverlayRect>> clips;
  // The anchor's images: one of its own per overlay, as the renderer keeps
  // them.
  std::vector<Frame> copies;

  explicit Scene(bool keyed) {
    const KYXOverlayHostInterface* t = renderer.table();
    for (int i = 0; i < 4; ++i) {
      Box r{100 + i * 440, 200 + (i % 2) * 300, 400, 300};
      rects.push_back(r);
      std::vector<KYXOverlayRect> clip;
      for (int k = 0; k < 8; ++k) {
        clip.push_back({r.x + k * 50, r.y + (k % 3) * 20, r.x + k * 50 + 45, r.y + r.height});
      }
      clips.push_back(clip);
      uint32_t id = 0;
      t->Create(r.x, r.y, r.width, r.height, &id);
      KYXOverlayHostImage img{image.pixels.data(),     nullptr, 640, 360, 640 * 4,
                              KYX_OVERLAY_FORMAT_BGRX, 0};
      t->SetImage(id, &img);
      t->SetLayoutMode(id, KYX_OVERLAY_LAYOUT_SCALE);
      t->SetClipRegion(id, clip.data(), 8);
      if (keyed) t->SetColorkey(id, 0xFF000001u);
      t->Show(id);
      ids.push_back(id);
      copies.push_back(image);
    }
    if (keyed) {
      // The key over the left half of every overlay's rectangle.
      for (const Box& r : rects) {
        for (int y = r.y; y < r.y + r.height; ++y) {
          for (int x = r.x; x < r.x + r.width / 2; ++x)
            desktop.pixels[size_t(y) * 1920 + x] = 0xFF000001u;
        }
      }
    }
  }
};

void BM_Renderer_Compose(benchmark::State& state) {
  Scene scene(state.range(0) != 0);
  for (auto _ : state) {
    Frame out = scene.renderer.Compose(scene.desktop);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_Renderer_Compose)->Arg(0)->Arg(1)->ArgNames({"keyed"});

// The anchor: a copy of the desktop and the four composites of the same
// images (each its own copy, as the renderer keeps them) with their clips,
// nothing else.
void BM_Pixman_Composite(benchmark::State& state) {
  Scene scene(false);
  for (auto _ : state) {
    Frame out = scene.desktop;
    pixman_image_t* dst =
        pixman_image_create_bits(PIXMAN_x8r8g8b8, 1920, 1080, out.pixels.data(), 1920 * 4);
    for (size_t i = 0; i < 4; ++i) {
      pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, 640, 360,
                                                     scene.copies[i].pixels.data(), 640 * 4);
      const Box& r = scene.rects[i];
      pixman_transform_t t;
      pixman_transform_init_scale(&t, pixman_double_to_fixed(640.0 / r.width),
                                  pixman_double_to_fixed(360.0 / r.height));
      pixman_image_set_transform(src, &t);
      pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
      pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
      std::vector<pixman_box32_t> boxes;
      for (const KYXOverlayRect& c : scene.clips[i])
        boxes.push_back({c.left, c.top, c.right, c.bottom});
      pixman_region32_t clip;
      pixman_region32_init_rects(&clip, boxes.data(), int(boxes.size()));
      pixman_image_set_clip_region32(dst, &clip);
      pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, r.x, r.y, r.width,
                               r.height);
      pixman_region32_fini(&clip);
      pixman_image_unref(src);
    }
    pixman_image_unref(dst);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_Pixman_Composite);

// 1280x720 BGRX frames through the service's client into the renderer.
void BM_Client_Update720p(benchmark::State& state) {
  Renderer renderer;
  KYXOverlayHostPlugin_Init(renderer.table());
  KYXOverlayClientSink sink{};
  sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
  uint32_t context = 0, overlay = 0;
  kyx::KYXOverlayClient_Init_V2(&sink, nullptr, &context);
  kyx::KYXOverlayClient_CreateOverlay(context, &overlay);
  std::vector<uint32_t> frame(1280 * 720, 0xFF5A5A5Au);
  for (auto _ : state) {
    kyx::KYXOverlayClient_Update_V2(context, overlay, frame.data(), 1280, 720, 1280 * 4,
                                    KYX_OVERLAY_FORMAT_BGRX, 0);
  }
  kyx::KYXOverlayClient_Exit(context);
  KYXOverlayHostPlugin_Exit();
}
BENCHMARK(BM_Client_Update720p);

void BM_Memcpy720p(benchmark::State& state) {
  std::vector<uint32_t> frame(1280 * 720, 0xFF5A5A5Au);
  for (auto _ : state) {
    std::vector<uint32_t> copy(frame.size());
    std::memcpy(copy.data(), frame.data(), frame.size() * 4);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Memcpy720p);

}  // namespace
}  // namespace kyx::overlay_host

BENCHMARK_MAIN();
