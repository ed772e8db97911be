// The renderer over a real desktop: the root window of an Xvfb of this test
// read with XCB, overlays composed over it, the frame written as PNG and
// read back by python3-pil; the host's control lines.
#include "hosts/overlay/overlay_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hosts/overlay/desktop.h"
#include "platform/registry.h"
#include "platform/testing/registry_roots.h"
#include "platform/utf16.h"
#include "tests/support/xvfb_server.h"

namespace kyx::overlay_host {
namespace {

namespace fs = std::filesystem;

// The X server and temporary folder shared by the tests of this process. The server is stopped
// before the folder is deleted, and nothing is deleted when mkdtemp failed and left folder empty.
struct World {
  std::unique_ptr<testing::XvfbServer> server;
  std::string error;
  fs::path folder;
  ~World() {
    server.reset();
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// Builds the world on the first call and returns the same one afterwards, as the initializer of
// started runs once. A failed server start leaves server null with the reason in error, which the
// tests assert on. Calling this first also moves the registry roots before a test touches the
// registry.
World& GetWorld() {
  static World world;
  static const bool started = [] {
    world.server = testing::XvfbServer::Start(320, 240, &world.error);
    char pattern[] = "/tmp/kyx-overlay-host-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      world.folder = pattern;
      // Registry roots of the test's own (empty: no service registered).
      kyx::testing::UseRegistryRootsIn(world.folder.string());
    }
    return true;
  }();
  (void)started;
  return world;
}

// A red 100x80 window at (10, 10) on the display, made by a client of the
// test's own.
class Window {
 public:
  explicit Window(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    uint32_t red = 0xFF0000;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 10, 10, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &red);
    xcb_map_window(c_, id_);
    // Waiting for a reply forces a round trip. The server handles one connection's requests in
    // order, so by then the window is created and mapped; without this, ReadDesktop could look too
    // early.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Disconnecting makes the server destroy the window, so a Window has to live until the desktop
  // has been read.
  ~Window() { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
};

// The pixel at (x, y) of a PNG file as python3-pil reads it: "(r, g, b)".
std::string PilPixel(const fs::path& png, int x, int y) {
  // The shell sees the path unquoted, so it must hold no spaces or shell characters; the mkdtemp
  // folder and the fixed file names used here meet that.
  std::string command = std::string(KYX_PYTHON3) +
                        " -c \"import sys; from PIL import Image; im = "
                        "Image.open(sys.argv[1]).convert('RGB'); print(im.getpixel((" +
                        std::to_string(x) + ", " + std::to_string(y) + "))); \" " + png.string();
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "no python";
  char line[64] = "";
  if (std::fgets(line, sizeof(line), p) == nullptr) line[0] = 0;
  pclose(p);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Frame Solid(int32_t w, int32_t h, uint32_t rgb) {
  Frame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(size_t(w) * h, 0xFF000000u | rgb);
  return f;
}

// Makes a shown overlay of one colour and returns its id. The pitch of 32 is 8 pixels of 4 bytes.
// The image's pixels are freed on return, which is fine because SetImage copies them. A single
// colour stays the same under scaling, so the tests can compare exact pixels.
uint32_t Show(const KYXOverlayHostInterface* t, int x, int y, int w, int h, uint32_t rgb) {
  uint32_t id = 0;
  EXPECT_TRUE(t->Create(x, y, w, h, &id));
  Frame image = Solid(8, 8, rgb);
  KYXOverlayHostImage img{image.pixels.data(), nullptr, 8, 8, 32, KYX_OVERLAY_FORMAT_BGRX, 0};
  EXPECT_TRUE(t->SetImage(id, &img));
  EXPECT_TRUE(t->SetLayoutMode(id, KYX_OVERLAY_LAYOUT_SCALE));
  EXPECT_TRUE(t->Show(id));
  return id;
}

TEST(OverlayHostTest, FramesOfTheDesktopWithOverlaysAreReadBackByPil) {
  World& world = GetWorld();
  ASSERT_NE(world.server, nullptr) << world.error;
  const std::string display = world.server->display();
  Window window(display);
  Frame desktop;
  std::string why;
  ASSERT_TRUE(ReadDesktop(display, &desktop, &why)) << why;
  ASSERT_EQ(desktop.width, 320);
  ASSERT_EQ(desktop.height, 240);
  // Row 20, column 20 of the packed 320-pixel rows lies in the window, which covers x 10 to 109
  // and y 10 to 89. The mask drops the top byte, which is not part of the colour.
  EXPECT_EQ(desktop.pixels[20 * 320 + 20] & 0xFFFFFFu, 0xFF0000u);

  Renderer renderer;
  const uint32_t plain = Show(renderer.table(), 40, 30, 50, 40, 0x0000FF);
  // Covers x 100 to 149 and y 60 to 99, so it straddles the window's right edge: (105, 70) is over
  // red and gets drawn, (130, 70) is beside the window and does not.
  const uint32_t keyed = Show(renderer.table(), 100, 60, 50, 40, 0x00FF00);
  ASSERT_TRUE(renderer.table()->SetColorkey(keyed, 0xFFFF0000u));  // only over the red
  const fs::path png = world.folder / "frame.png";
  ASSERT_TRUE(WritePng(renderer.Compose(desktop), png.string(), &why)) << why;
  EXPECT_EQ(PilPixel(png, 20, 20), "(255, 0, 0)");   // the window
  EXPECT_EQ(PilPixel(png, 60, 50), "(0, 0, 255)");   // the plain overlay
  EXPECT_EQ(PilPixel(png, 105, 70), "(0, 255, 0)");  // the keyed one over red
  // The expected colour comes from the frame just read, so the test does not depend on what the
  // server paints on its root window.
  const uint32_t beside = desktop.pixels[70 * 320 + 130] & 0xFFFFFFu;
  char want[32];
  std::snprintf(want, sizeof(want), "(%u, %u, %u)", beside >> 16, (beside >> 8) & 0xFF,
                beside & 0xFF);
  EXPECT_EQ(PilPixel(png, 130, 70), want);  // the keyed one beside it: the desktop
  ASSERT_TRUE(renderer.table()->Delete(plain));
  EXPECT_FALSE(ReadDesktop(":999", &desktop, &why));
  EXPECT_FALSE(WritePng(Frame{}, png.string(), &why));
}

TEST(OverlayHostTest, ControlLines) {
  World& world = GetWorld();
  ASSERT_NE(world.server, nullptr) << world.error;
  OverlayHost host(world.server->display());
  Show(host.renderer().table(), 1, 2, 3, 4, 0x123456);
  EXPECT_EQ(host.Control("list"),
            "overlays 1 id=1 1,2 3x4 layer=0 shown=1 key=0xffffffff mode=1 images=1 clip=-1");
  EXPECT_EQ(host.Control("refuse SetClipRegion"), "refusing SetClipRegion");
  const KYXOverlayRect r{0, 0, 1, 1};
  EXPECT_FALSE(host.renderer().table()->SetClipRegion(1, &r, 1));
  // An unknown name leaves the earlier refusal in place. "none" then lifts it, and the
  // SetClipRegion call that failed above succeeds.
  EXPECT_EQ(host.Control("refuse Bogus"), "unknown operation Bogus");
  EXPECT_EQ(host.Control("refuse none"), "refusing nothing");
  EXPECT_TRUE(host.renderer().table()->SetClipRegion(1, &r, 1));
  const fs::path png = world.folder / "control.png";
  EXPECT_EQ(host.Control("frame " + png.string()), "frame " + png.string());
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(host.Control("frame"), "frame failed: no path");
  EXPECT_EQ(host.Control("spin"), "unknown overlay command spin");
  // The second host's renderer becomes the active one, so calls through the first host's table
  // would reach this one from here on.
  OverlayHost blind("");
  EXPECT_EQ(blind.Control("frame " + png.string()), "frame failed: no desktop display");
  // Without a registered service nothing starts.
  std::string why;
  // Holds while the registry is empty: PcoipClientRunsTheRenderer below registers a service and
  // leaves it there, and gtest by default runs a suite's tests in the order they are defined.
  EXPECT_FALSE(blind.Start(&why));
}

}  // namespace
}  // namespace kyx::overlay_host

namespace kyx::overlay_host {
namespace {

// pcoip-client as the renderer: the service registered for the overlay
// host is started after the vchan plugin and answers the control lines.
TEST(OverlayHostTest, PcoipClientRunsTheRenderer) {
  World& world = GetWorld();
  ASSERT_NE(world.server, nullptr) << world.error;
  {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kMachine, kOverlayHostKey,
                                            platform::kKeyAllAccess, &key),
              0u);
    std::u16string wide;
    ASSERT_TRUE(platform::Utf8ToUtf16(KYX_SERVICE_LIBRARY, &wide));
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(key.SetValue("dll", platform::kRegSz, bytes), 0u);
  }
  const fs::path session = world.folder / "session";
  fs::create_directory(session);
  fs::permissions(session, fs::perms::owner_all);
  const fs::path commands = world.folder / "commands", out = world.folder / "out";
  const fs::path png = world.folder / "client.png";
  {
    std::FILE* f = std::fopen(commands.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // These lines become the client's standard input; fclose flushes them to the file before the
    // client is started.
    std::fprintf(f, "overlay list\noverlay refuse SetLayer\noverlay frame %s\nquit\n", png.c_str());
    std::fclose(f);
  }
  // A client that hangs is ended after 60 seconds with a nonzero status, so the test fails instead
  // of blocking. Both output streams go into one file, which the checks below search.
  const std::string command = std::string("timeout 60 ") + PCOIP_CLIENT + " --plugin " +
                              KYX_SERVICE_LIBRARY + " --session 4711 --folder " + session.string() +
                              " --overlay-host --desktop-display " + world.server->display() +
                              " < " + commands.string() + " > " + out.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << all;
  EXPECT_NE(all.find("pcoip-client: ready\n"), std::string::npos) << all;
  EXPECT_NE(all.find("pcoip-client: overlays 0\n"), std::string::npos) << all;
  EXPECT_NE(all.find("pcoip-client: refusing SetLayer\n"), std::string::npos) << all;
  EXPECT_NE(all.find("pcoip-client: frame " + png.string() + "\n"), std::string::npos) << all;
  EXPECT_NE(all.find("pcoip-client: stopped\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("overlay host:"), std::string::npos) << all;  // the service started
  EXPECT_TRUE(fs::exists(png));
}

}  // namespace
}  // namespace kyx::overlay_host
