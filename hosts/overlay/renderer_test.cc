// The renderer's host table and composition: layout modes against
// rectangles worked out by hand, unkeyed composition pixel for pixel
// against pixman_image_composite32 alone, clip regions, colour keys,
// layers, image conversion and the refusals.
#include "hosts/overlay/renderer.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstring>
#include <vector>

#include "hosts/overlay/layout.h"
#include "overlay/client_api.h"

namespace kyx::overlay_host {
namespace {

// Red steps by 7 per column, green by 5 per row and blue is x XOR y, so neighbouring pixels differ
// and an image drawn one pixel off shows up. The seed shifts red and green, which keeps a desktop
// and an image of different seeds apart. For seed 1 the pixel at (2, 3) has r = 14 + 1 = 15, g =
// 15 + 3 = 18 and b = 1, giving 0xFF0F1201.
Frame Pattern(int32_t w, int32_t h, uint32_t seed) {
  Frame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(size_t(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t r = (x * 7 + seed) & 0xFF, g = (y * 5 + seed * 3) & 0xFF, b = (x ^ y) & 0xFF;
      f.pixels[size_t(y) * w + x] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
  return f;
}

Frame Solid(int32_t w, int32_t h, uint32_t rgb) {
  Frame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(size_t(w) * h, 0xFF000000u | rgb);
  return f;
}

// The top byte is masked off, so expected colours are written as plain 0xRRGGBB. Nothing checks
// the range: x and y must lie inside the frame.
uint32_t At(const Frame& f, int x, int y) {
  return f.pixels[size_t(y) * f.width + x] & 0xFFFFFFu;
}

// The result points into the frame's own pixels, so the frame must outlive every use of it. Rows
// are tightly packed: the pitch is in bytes, four per pixel.
KYXOverlayHostImage ImageOf(const Frame& f) {
  return KYXOverlayHostImage{
      f.pixels.data(),         nullptr, uint32_t(f.width), f.height, uint32_t(f.width * 4),
      KYX_OVERLAY_FORMAT_BGRX, 0};
}

// One overlay shown with `image` at `rect`.
uint32_t MakeOverlay(const KYXOverlayHostInterface* t, const Box& rect, const Frame& image,
                     int32_t mode) {
  // Every step uses EXPECT because the ASSERT macros of googletest return without a value and so
  // only fit void functions. If Create fails, id stays 0 and the later calls fail visibly as well.
  uint32_t id = 0;
  EXPECT_TRUE(t->Create(rect.x, rect.y, rect.width, rect.height, &id));
  KYXOverlayHostImage img = ImageOf(image);
  EXPECT_TRUE(t->SetImage(id, &img));
  EXPECT_TRUE(t->SetLayoutMode(id, mode));
  EXPECT_TRUE(t->Show(id));
  return id;
}

// What pixman alone draws for an image placed at `place`, cut to `clip`.
Frame PixmanAlone(const Frame& desktop, const Frame& image, const Box& place,
                  const std::vector<pixman_box32_t>& clipBoxes) {
  // pixman draws in place, so it works on a copy and the caller's desktop stays available for
  // further comparisons.
  Frame out = desktop;
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, out.width, out.height,
                                                 out.pixels.data(), out.width * 4);
  // pixman takes a non-const pointer even for a source; the image is only read here, which makes
  // the cast harmless. The x8 format has no alpha, so OVER replaces the destination instead of
  // blending with it.
  pixman_image_t* src =
      pixman_image_create_bits(PIXMAN_x8r8g8b8, image.width, image.height,
                               const_cast<uint32_t*>(image.pixels.data()), image.width * 4);
  pixman_transform_t t;
  // A pixman transform maps destination coordinates back to the source, so the factor is source
  // size over placed size. 320x240 placed as 200x100 gives 1.6 across and 2.4 down.
  pixman_transform_init_scale(&t, pixman_double_to_fixed(double(image.width) / place.width),
                              pixman_double_to_fixed(double(image.height) / place.height));
  pixman_image_set_transform(src, &t);
  pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  // Bilinear sampling at the border reads beyond the last source pixel. PAD repeats the edge
  // colour there; without it the border would blend with transparent pixels.
  pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
  pixman_region32_t clip;
  // Boxes are given by their edges, with right and bottom exclusive, unlike Box, which carries a
  // width and a height.
  pixman_region32_init_rects(&clip, clipBoxes.data(), int(clipBoxes.size()));
  pixman_image_set_clip_region32(dst, &clip);
  // The negative offsets make destination pixel (place.x, place.y) sample the image's first pixel.
  // The call covers the whole output and PAD supplies colour everywhere, so only the clip keeps
  // the desktop around the overlay intact.
  pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, -place.x, -place.y, 0, 0, 0, 0,
                           out.width, out.height);
  pixman_region32_fini(&clip);
  pixman_image_unref(src);
  pixman_image_unref(dst);
  return out;
}

// CENTER gives x = 10 + (200 - 320) / 2 = -50. CROP takes the larger scale, 0.625, so the height
// is 150 and y = 20 + (100 - 150) / 2 = -5. LETTERBOX takes the smaller one, so the width is 133
// and x = 10 + 33 = 43 with the half dropped. The shrink-only modes match their plain forms while
// the image has to shrink, and match CENTER when it would have to grow.
TEST(OverlayLayoutTest, ModesPlaceTheImageAsWorkedOutByHand) {
  struct Case {
    int32_t mode;
    Box rect;
    Box expected;
  } cases[] = {
      // 320x240 into 200x100 at (10, 20): scale 0.625 across, 0.4167 down.
      {KYX_OVERLAY_LAYOUT_CENTER, {10, 20, 200, 100}, {-50, -50, 320, 240}},
      {KYX_OVERLAY_LAYOUT_SCALE, {10, 20, 200, 100}, {10, 20, 200, 100}},
      {KYX_OVERLAY_LAYOUT_SCALE_SHRINK_ONLY, {10, 20, 200, 100}, {10, 20, 200, 100}},
      {KYX_OVERLAY_LAYOUT_CROP, {10, 20, 200, 100}, {10, -5, 200, 150}},
      {KYX_OVERLAY_LAYOUT_CROP_SHRINK_ONLY, {10, 20, 200, 100}, {10, -5, 200, 150}},
      {KYX_OVERLAY_LAYOUT_LETTERBOX, {10, 20, 200, 100}, {43, 20, 133, 100}},
      {KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY, {10, 20, 200, 100}, {43, 20, 133, 100}},
      // 320x240 into 640x480: twice the size.
      {KYX_OVERLAY_LAYOUT_CENTER, {0, 0, 640, 480}, {160, 120, 320, 240}},
      {KYX_OVERLAY_LAYOUT_SCALE, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {KYX_OVERLAY_LAYOUT_SCALE_SHRINK_ONLY, {0, 0, 640, 480}, {160, 120, 320, 240}},
      {KYX_OVERLAY_LAYOUT_CROP, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {KYX_OVERLAY_LAYOUT_CROP_SHRINK_ONLY, {0, 0, 640, 480}, {160, 120, 320, 240}},
      {KYX_OVERLAY_LAYOUT_LETTERBOX, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY, {0, 0, 640, 480}, {160, 120, 320, 240}},
      // An unknown mode is placed as CENTER; an empty rectangle places nothing.
      {9, {0, 0, 640, 480}, {160, 120, 320, 240}},
      {KYX_OVERLAY_LAYOUT_SCALE, {5, 6, 0, 480}, {5, 6, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << c.mode << " into " << c.rect.width << "x" << c.rect.height);
    // The image is 320x240 in every row. For the empty rectangle the origin is kept but both sizes
    // become 0, although only the width was 0.
    EXPECT_EQ(PlaceImage(c.mode, 320, 240, c.rect), c.expected);
  }
}

// Unkeyed and unclipped, then clipped to two rectangles: exactly what pixman
// draws alone; outside the clip the desktop is untouched.
TEST(OverlayRendererTest, UnkeyedCompositionEqualsPixmanAlone) {
  Renderer renderer;
  const Frame desktop = Pattern(400, 300, 1);
  const Frame image = Pattern(320, 240, 9);
  const Box rect{50, 40, 200, 100};
  // Mode values are taken to run from 0 without gaps, with KYX_OVERLAY_LAYOUT_MAX one past the
  // last.
  for (int32_t mode = 0; mode < KYX_OVERLAY_LAYOUT_MAX; ++mode) {
    SCOPED_TRACE(mode);
    const uint32_t id = MakeOverlay(renderer.table(), rect, image, mode);
    // The expected placement comes from PlaceImage itself, which the layout test checks by
    // hand-made numbers. What is compared here is therefore scaling, filtering and clipping.
    const Box place = PlaceImage(mode, 320, 240, rect);
    Frame got = renderer.Compose(desktop);
    // The box is the overlay's rectangle written as edges: 50 + 200 = 250 and 40 + 100 = 140. It
    // matters for CENTER and the crop modes, whose placed image reaches beyond the rectangle.
    Frame want = PixmanAlone(desktop, image, place, {{50, 40, 250, 140}});
    EXPECT_EQ(got.pixels, want.pixels);
    // Clip rectangles are edges in desktop coordinates, not offsets from the overlay's corner.
    const KYXOverlayRect clip[] = {{60, 50, 100, 80}, {200, 100, 300, 200}};
    ASSERT_TRUE(renderer.table()->SetClipRegion(id, clip, 2));
    got = renderer.Compose(desktop);
    // The second rectangle is cut to the overlay's own rectangle.
    want = PixmanAlone(desktop, image, place, {{60, 50, 100, 80}, {200, 100, 250, 140}});
    EXPECT_EQ(got.pixels, want.pixels);
    // This point lies inside the overlay but between the two clip rectangles, which end at x = 100
    // and start at x = 200.
    EXPECT_EQ(At(got, 150, 60), At(desktop, 150, 60));
    // The renderer is shared by all rounds, so an overlay left behind would be drawn again in the
    // next mode's composition.
    ASSERT_TRUE(renderer.table()->Delete(id));
  }
}

TEST(OverlayRendererTest, AKeyedOverlayIsDrawnOnlyWhereTheDesktopShowsTheKey) {
  Renderer renderer;
  // The pattern must not contain the key by itself. With seed 2, red and green are both 0 only at
  // (146, 50), and blue is 160 there, so the key appears just where the loop below writes it.
  Frame desktop = Pattern(300, 200, 2);
  // The key over the left half of the overlay's rectangle.
  for (int y = 50; y < 150; ++y) {
    for (int x = 40; x < 120; ++x) desktop.pixels[size_t(y) * 300 + x] = 0xFF000001u;
  }
  const Frame image = Pattern(320, 240, 5);
  const Box rect{40, 50, 160, 100};
  const uint32_t id = MakeOverlay(renderer.table(), rect, image, KYX_OVERLAY_LAYOUT_SCALE);
  // Composed before the key is set, this gives the colours expected wherever the key shows
  // through.
  const Frame unkeyed = renderer.Compose(desktop);
  ASSERT_TRUE(renderer.table()->SetColorkey(id, 0xFF000001u));
  const Frame keyed = renderer.Compose(desktop);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) {
      const bool key = x >= 40 && x < 120 && y >= 50 && y < 150;
      // The whole frame is checked, so the right half of the overlay and everything around it must
      // still be desktop. ASSERT stops at the first mismatch instead of reporting up to 60000 of
      // them.
      ASSERT_EQ(At(keyed, x, y), key ? At(unkeyed, x, y) : At(desktop, x, y)) << x << "," << y;
    }
  }
}

TEST(OverlayRendererTest, HigherLayersAreDrawnOverLowerOnesAndHiddenOnesNotAtAll) {
  Renderer renderer;
  const KYXOverlayHostInterface* t = renderer.table();
  const Frame desktop = Solid(100, 100, 0x000000);
  // The Solid frames are temporaries that are gone before the first Compose, so this relies on
  // SetImage copying. Mode 1 has to stretch the 8x8 image over the rectangle, or the point (15,
  // 15) would not be red.
  const uint32_t red = MakeOverlay(t, {10, 10, 50, 50}, Solid(8, 8, 0xFF0000), 1);
  const uint32_t green = MakeOverlay(t, {30, 30, 50, 50}, Solid(8, 8, 0x00FF00), 1);
  // The squares overlap from 30 to 60 on both axes. Red was created first but gets the higher
  // layer, so the result at (40, 40) shows that the layer decides and not the order of creation.
  ASSERT_TRUE(t->SetLayer(red, 2));
  ASSERT_TRUE(t->SetLayer(green, 1));
  EXPECT_EQ(At(renderer.Compose(desktop), 40, 40), 0xFF0000u);
  ASSERT_TRUE(t->SetLayer(green, 3));
  Frame f = renderer.Compose(desktop);
  EXPECT_EQ(At(f, 40, 40), 0x00FF00u);
  // (15, 15) is covered by red alone and (90, 5) by neither, so raising green must leave both as
  // they were.
  EXPECT_EQ(At(f, 15, 15), 0xFF0000u);
  EXPECT_EQ(At(f, 90, 5), 0x000000u);
  ASSERT_TRUE(t->Hide(green));
  EXPECT_EQ(At(renderer.Compose(desktop), 40, 40), 0xFF0000u);
  // Shown without an image: nothing.
  uint32_t blank = 0;
  ASSERT_TRUE(t->Create(0, 0, 100, 100, &blank));
  ASSERT_TRUE(t->Show(blank));
  EXPECT_EQ(At(renderer.Compose(desktop), 90, 90), 0x000000u);
}

// Bad images are refused and change nothing; a good one is copied.
TEST(OverlayRendererTest, SetImageRefusesBadImagesAndCopiesGoodOnes) {
  Renderer renderer;
  const KYXOverlayHostInterface* t = renderer.table();
  uint32_t id = 0;
  ASSERT_TRUE(t->Create(0, 0, 4, 4, &id));
  // Sixteen pixels make a 4x4 image with a pitch of 16 bytes. Each row of the table below spoils
  // one property of it: 15 is one byte short for four 32-bit pixels, and 3 is one short for four
  // YV12 luma bytes.
  std::vector<uint32_t> pixels(16, 0xFF112233u);
  struct Case {
    const char* what;
    KYXOverlayHostImage image;
  } refused[] = {
      {"null pixels", {nullptr, nullptr, 4, 4, 16, KYX_OVERLAY_FORMAT_BGRX, 0}},
      {"short pitch", {pixels.data(), nullptr, 4, 4, 15, KYX_OVERLAY_FORMAT_BGRA, 0}},
      {"no width", {pixels.data(), nullptr, 0, 4, 16, KYX_OVERLAY_FORMAT_BGRX, 0}},
      {"no height", {pixels.data(), nullptr, 4, 0, 16, KYX_OVERLAY_FORMAT_BGRX, 0}},
      {"negative height", {pixels.data(), nullptr, 4, -2, 16, KYX_OVERLAY_FORMAT_BGRX, 0}},
      {"YV12 short pitch", {pixels.data(), nullptr, 4, 4, 3, KYX_OVERLAY_FORMAT_YV12, 0}},
      {"unknown format", {pixels.data(), nullptr, 4, 4, 16, 7, 0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(t->SetImage(id, &c.image));
  }
  EXPECT_FALSE(t->SetImage(id, nullptr));
  // After all the refusals the overlay's image count is still 0.
  EXPECT_EQ(renderer.Overlays()[0].images, 0u);
  KYXOverlayHostImage good{pixels.data(), nullptr, 4, 4, 16, KYX_OVERLAY_FORMAT_BGRX, 0};
  ASSERT_TRUE(t->SetImage(id, &good));
  pixels.assign(16, 0);  // the caller's buffer is not kept
  ASSERT_TRUE(t->Show(id));
  // A 4x4 image in a 4x4 rectangle lands on the same place in any layout mode, so none is set
  // here.
  EXPECT_EQ(At(renderer.Compose(Solid(8, 8, 0)), 1, 1), 0x112233u);
  // Only one overlay was ever created, so the next id cannot belong to one.
  EXPECT_FALSE(t->SetImage(id + 1, &good));  // no such overlay
}

// YV12: white, black and red of BT.601 studio range, one 2x2 block each.
TEST(OverlayRendererTest, Yv12IsConvertedAtSetImage) {
  // 6x2: three 2x2 blocks; Y plane pitch 6, V and U planes of pitch 3.
  const uint8_t planes[] = {235, 235, 16,  16, 81, 81, 235, 235, 16, 16, 81, 81,  // Y
                            128, 128, 240,                                        // V
                            128, 128, 90};                                        // U
  // The given pitch is that of the Y plane; the chroma planes use half of it. The buffer is 6 * 2
  // + 3 + 3 = 18 bytes, with V before U.
  KYXOverlayHostImage image{planes, nullptr, 6, 2, 6, KYX_OVERLAY_FORMAT_YV12, 0};
  Frame frame;
  // Starting from true shows that ConvertImage really writes the flag.
  bool alpha = true;
  ASSERT_TRUE(ConvertImage(image, &frame, &alpha));
  EXPECT_FALSE(alpha);
  // The samples come from different corners of their blocks, so each chroma value must reach its
  // whole 2x2 block. For the red block green and blue work out slightly below 0 and have to clamp,
  // not wrap around.
  EXPECT_EQ(At(frame, 0, 1), 0xFFFFFFu);
  EXPECT_EQ(At(frame, 2, 0), 0x000000u);
  EXPECT_EQ(At(frame, 5, 1), 0xFF0000u);
}

TEST(OverlayRendererTest, RefusedOperationsChangeNothingAndInfoWordsReportTheState) {
  Renderer renderer;
  const KYXOverlayHostInterface* t = renderer.table();
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(t->reserved, nullptr);
  uint32_t id = 0;
  ASSERT_TRUE(t->Create(1, 2, 3, 4, &id));
  const KYXOverlayRect one[] = {{1, 2, 4, 6}};
  ASSERT_TRUE(t->SetClipRegion(id, one, 1));
  // An unknown operation name is turned down and leaves nothing refused.
  EXPECT_FALSE(renderer.Refuse("Bogus"));
  ASSERT_TRUE(renderer.Refuse("SetClipRegion"));
  const KYXOverlayRect two[] = {{0, 0, 1, 1}, {2, 2, 3, 3}};
  EXPECT_FALSE(t->SetClipRegion(id, two, 2));
  // The refused call carried two rectangles, so one rectangle with right edge 4 is still the
  // earlier clip.
  ASSERT_EQ(renderer.Overlays()[0].clip.size(), 1u);
  EXPECT_EQ(renderer.Overlays()[0].clip[0].right, 4);
  // Both "none" here and the empty string further down lift the refusal.
  ASSERT_TRUE(renderer.Refuse("none"));
  EXPECT_TRUE(t->SetClipRegion(id, two, 2));
  EXPECT_FALSE(t->SetClipRegion(id, nullptr, 2));
  EXPECT_FALSE(t->SetLayoutMode(id, 7));
  ASSERT_TRUE(t->SetLayoutMode(id, 5));
  ASSERT_TRUE(t->Show(id));
  KYXOverlayHostInfo info;
  ASSERT_TRUE(t->GetInfo(id, &info));
  // Create was given four different values, so a swapped pair of words would show. Word 7 holds
  // the accepted mode 5, not the refused 7.
  EXPECT_EQ(info.words[1], 1u);
  EXPECT_EQ(info.words[2], 2u);
  EXPECT_EQ(info.words[3], 3u);
  EXPECT_EQ(info.words[4], 4u);
  EXPECT_EQ(info.words[7], 5u);
  EXPECT_EQ(info.words[12], 0u);
  EXPECT_EQ(info.words[13], 1u);
  ASSERT_TRUE(renderer.Refuse("Delete"));
  // The overlay must survive the refused Delete, or the one after it could not succeed.
  EXPECT_FALSE(t->Delete(id));
  ASSERT_TRUE(renderer.Refuse(""));
  EXPECT_TRUE(t->Delete(id));
  EXPECT_FALSE(t->GetInfo(id, &info));
  EXPECT_TRUE(renderer.Overlays().empty());
}

}  // namespace
}  // namespace kyx::overlay_host

namespace kyx::overlay_host {
namespace {

using kyx::KYXOverlayClient_CreateOverlay;
using kyx::KYXOverlayClient_EnableOverlay;
using kyx::KYXOverlayClient_Exit;
using kyx::KYXOverlayClient_Init_V2;
using kyx::KYXOverlayClient_SetLayoutMode;
using kyx::KYXOverlayClient_SetPosition;
using kyx::KYXOverlayClient_SetSize;
using kyx::KYXOverlayClient_Update_V2;

// The service's overlay client on this renderer: a local context's calls
// arrive here, a bad image is answered 3 and the overlay goes with its end.
TEST(OverlayRendererTest, TheServicesClientDrivesTheRenderer) {
  Renderer renderer;
  // The plugin is handed this renderer's table, so its Exit at the end comes while the renderer
  // still exists.
  ASSERT_TRUE(KYXOverlayHostPlugin_Init(renderer.table()));
  KYXOverlayClientSink sink{};
  sink.version = KYX_OVERLAY_CLIENT_SINK_V1;
  uint32_t context = 0, overlay = 0;
  ASSERT_EQ(KYXOverlayClient_Init_V2(&sink, nullptr, &context), 0u);
  ASSERT_EQ(KYXOverlayClient_CreateOverlay(context, &overlay), 0u);
  EXPECT_EQ(KYXOverlayClient_SetPosition(context, overlay, 10, 10), 0u);
  EXPECT_EQ(KYXOverlayClient_SetSize(context, overlay, 20, 20), 0u);
  EXPECT_EQ(KYXOverlayClient_SetLayoutMode(context, overlay, KYX_OVERLAY_LAYOUT_SCALE), 0u);
  const Frame image = Solid(4, 4, 0x0000FF);
  EXPECT_EQ(KYXOverlayClient_Update_V2(context, overlay, image.pixels.data(), 4, 4, 16,
                                       KYX_OVERLAY_FORMAT_BGRX, 0),
            0u);
  // A pitch of 8 is too short for four 32-bit pixels, which need 16. The image count of 1 checked
  // below shows that this update never became an image.
  EXPECT_EQ(KYXOverlayClient_Update_V2(context, overlay, image.pixels.data(), 4, 4, 8,
                                       KYX_OVERLAY_FORMAT_BGRX, 0),
            3u);
  EXPECT_EQ(KYXOverlayClient_EnableOverlay(context, overlay), 0u);
  ASSERT_EQ(renderer.Overlays().size(), 1u);
  EXPECT_EQ(renderer.Overlays()[0].images, 1u);
  EXPECT_TRUE(renderer.Overlays()[0].shown);
  // The overlay covers 10 to 30 on both axes, so (15, 15) lies inside it.
  EXPECT_EQ(At(renderer.Compose(Solid(40, 40, 0)), 15, 15), 0x0000FFu);
  // The overlay is not destroyed explicitly: ending the context has to remove it from the
  // renderer.
  EXPECT_EQ(KYXOverlayClient_Exit(context), 0u);
  EXPECT_TRUE(renderer.Overlays().empty());
  KYXOverlayHostPlugin_Exit();
}

}  // namespace
}  // namespace kyx::overlay_host
