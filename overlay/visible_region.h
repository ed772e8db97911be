// The visible region of a registered window: which parts of its client area
// can be seen on the screen, for overlay clients that clip their overlay.
//
// The region starts as the client area, loses its visible child windows, is
// cut to every ancestor and loses the siblings stacked above the window at
// every level, then loses the top-level windows above the window's own.
// Transparent, cloaked and minimised windows cover nothing; nothing is
// visible while the task-bar thumbnails are shown (Aero Peek) or while the
// window's desktop is not the current one. The result is kept as region data
// (platform/region_data.h, bounding rectangle = the client rectangle on the
// screen), only real changes are reported, and an adaptive time-out (100 ms
// after a change, 1000 ms after a quiet second) limits how often it runs.
//
// One helper belongs to one window record; it has no lock of its own (the
// guest's mutex serialises it), so it is used by one thread at a time.
#ifndef KYX_OVERLAY_VISIBLE_REGION_H_
#define KYX_OVERLAY_VISIBLE_REGION_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/qx_timer.h"
#include "platform/region.h"
#include "platform/window.h"

namespace kyx {

// What the helper needs of its window record (the guest's OverlayWindow).
class VisibleRegionOwner {
 public:
  virtual ~VisibleRegionOwner() = default;
  virtual platform::WindowHandle GetWindow() const = 0;
  // The top-level window found when the window was registered.
  virtual platform::WindowHandle GetTopLevelWindow() const = 0;
  // The desktop of the thread that registered the window; none when unknown.
  virtual std::optional<uint32_t> GetDesktop() const = 0;
};

class VisibleRegionHelper {
 public:
  // Modes of GenerateVisibleRegion.
  static constexpr int kModeAdaptive = 0;
  static constexpr int kModeFast = 1;
  static constexpr int kModeImmediate = 2;
  static constexpr uint32_t kFastTimeoutMs = 100;
  static constexpr uint32_t kSlowTimeoutMs = 1000;
  static constexpr uint32_t kMaxTopLevelWindows = 1000;
  static constexpr uint32_t kBufferStep = 128;

  // `timer` is the stopwatch of the throttle (a QXElapsedTimer unless a
  // test steps its own); it is started here.
  explicit VisibleRegionHelper(const VisibleRegionOwner* owner,
                               std::unique_ptr<QXTimer> timer = nullptr);
  virtual ~VisibleRegionHelper();
  VisibleRegionHelper(const VisibleRegionHelper&) = delete;
  VisibleRegionHelper& operator=(const VisibleRegionHelper&) = delete;

  // Computes the region (mode 2 always; mode 1 at most every 100 ms; mode 0
  // by the adaptive time-out) and returns true when it differs from the
  // last one reported, which it then replaces. A failed computation reports
  // no change and keeps the last region.
  bool GenerateVisibleRegion(int mode);

  // The steps of the computation, usable on their own.
  bool InitVisibleRegion();
  void CalculateSysRegion();
  platform::RegionType RegionOpWnd(platform::WindowHandle window, platform::RegionOp op,
                                   bool rectangleOnly);
  // Whether `window` covers anything; with `region`, also its shape on the
  // screen (its window region, frame bounds or window rectangle).
  bool IsWindowVisibleEx(platform::WindowHandle window, platform::Region* region);
  void RegionDump(platform::WindowHandle window, const platform::Region& region);

  // The last reported region data (null before the first), its size, and
  // the capacity of buffer 0 or 1.
  const uint8_t* CurrentData() const;
  uint32_t CurrentSize() const;
  uint32_t BufferCapacity(int index) const { return buffers_[index].capacity; }
  uint32_t TimeoutMs() const { return timeoutMs_; }
  const platform::Region& VisibleRegion() const { return visible_; }

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t capacity = 0;
    uint32_t size = 0;  // bytes of the region data it holds, 0 when none
  };

  bool IsVisible(const platform::WindowFacts& facts, platform::Region* region);
  platform::RegionType Apply(platform::WindowHandle window, const platform::WindowFacts& facts,
                             platform::RegionOp op);
  bool FillBuffer(Buffer& buffer);

  // In the record's order.
  const VisibleRegionOwner* owner_;
  platform::Region visible_;
  platform::Region scratch_;
  platform::RegionType lastType_ = platform::RegionType::kNull;
  std::unique_ptr<QXTimer> timer_;
  uint32_t timeoutMs_ = kFastTimeoutMs;
  Buffer buffers_[2];
  int current_ = 0;
  bool aeroPeekEnabled_ = false;
  bool aeroPeekActive_ = false;
  // The window's facts of the computation under way (its client rectangle
  // is used throughout, from one snapshot).
  platform::WindowFacts own_;
};

}  // namespace kyx

#endif  // KYX_OVERLAY_VISIBLE_REGION_H_
