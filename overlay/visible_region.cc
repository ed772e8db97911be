/*
 * Computes which parts of a window's client area stay visible and keeps the result as region data
 * in one of two buffers. GenerateVisibleRegion decides by mode and elapsed time whether to run,
 * InitVisibleRegion seeds the region through CalculateSysRegion, and Apply then subtracts the
 * top-level windows above. The result goes into the spare buffer, and only a difference from the
 * current one swaps the two. The steps share visible_, scratch_, lastType_, own_ and the Aero Peek
 * flags, so a step called on its own works with what the last one left there.
 */
#include "overlay/visible_region.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "platform/region_data.h"

namespace kyx {

namespace {

using platform::Rect;
using platform::Region;
using platform::RegionOp;
using platform::RegionType;
using platform::WindowFacts;
using platform::WindowHandle;

const char* Op(RegionOp op) {
  return platform::RegionOpName(static_cast<int32_t>(op));
}
const char* TypeName(RegionType type) {
  return platform::RegionTypeName(static_cast<int32_t>(type));
}

// Subtracts in 64 bits because the difference of two extreme 32-bit coordinates would overflow,
// which is undefined for signed integers.
int32_t Width(const Rect& r) {
  return static_cast<int32_t>(int64_t{r.right} - r.left);
}
int32_t Height(const Rect& r) {
  return static_cast<int32_t>(int64_t{r.bottom} - r.top);
}

// Values 1 to 7 combine APP (1), SHELL (2) and INHERITED (4), so 5 gives "APP/INHERITED". Other
// values are printed as a number into `text`, which must then live as long as the returned pointer
// is used.
const char* CloakName(uint32_t cloaked, char (&text)[16]) {
  static const char* const kNames[] = {
      nullptr,     "APP",           "SHELL",           "APP/SHELL",
      "INHERITED", "APP/INHERITED", "SHELL/INHERITED", "APP/SHELL/INHERITED"};
  if (cloaked >= 1 && cloaked <= 7) return kNames[cloaked];
  std::snprintf(text, sizeof(text), "%u", cloaked);
  return text;
}

// Windows whose translucency cannot be read but that never hide anything.
bool IsTransparentClass(const std::string& name) {
  return name == "MSO_BORDEREFFECT_WINDOW_CLASS" || name == "AppSharing_TransparentFrame" ||
         name == "VisualStudioGlowWindow";
}

// The root's child on the way up from `window` (the window itself when it
// is one): where the walk over the top-level windows ends.
WindowHandle RootChild(WindowHandle window) {
  const WindowHandle root = platform::GetDesktopWindow();
  WindowHandle current = window;
  // The depth limit ends the climb even if windows are reparented between the separate GetParent
  // queries.
  for (int depth = 0; depth < 256 && current != 0; ++depth) {
    const WindowHandle parent = platform::GetParent(current);
    if (parent == 0) return 0;
    if (parent == root) return current;
    current = parent;
  }
  return 0;
}

WindowFacts FactsOf(WindowHandle window) {
  std::vector<WindowFacts> facts = platform::GetWindowFacts({window});
  return facts.empty() ? WindowFacts{} : facts[0];
}

}  // namespace

// The owner is kept as a plain pointer and asked again on each computation, so it must outlive the
// helper.
VisibleRegionHelper::VisibleRegionHelper(const VisibleRegionOwner* owner,
                                         std::unique_ptr<QXTimer> timer)
    : owner_(owner),
      timer_(timer != nullptr ? std::move(timer) : std::make_unique<QXElapsedTimer>()) {
  timer_->Start(kTimerResetAndRun);
}

VisibleRegionHelper::~VisibleRegionHelper() = default;

// Points into the helper's own buffer. After a reported change that buffer becomes the spare one,
// and the next computation overwrites or replaces it.
const uint8_t* VisibleRegionHelper::CurrentData() const {
  const Buffer& b = buffers_[current_];
  return b.size != 0 ? b.data.get() : nullptr;
}

uint32_t VisibleRegionHelper::CurrentSize() const {
  return buffers_[current_].size;
}

// False covers three cases the caller can't tell apart: throttled, failed and unchanged. In all
// three the current buffer stays as it was.
bool VisibleRegionHelper::GenerateVisibleRegion(int mode) {
  const WindowHandle window = owner_->GetWindow();
  const int64_t elapsed = timer_->ElapsedMs();
  if (mode == kModeImmediate) {
    // Restarted here too, so a mode 1 call within 100 ms of an immediate one is refused.
    timer_->Start(kTimerRestart);
  } else if (mode == kModeFast) {
    if (elapsed < kFastTimeoutMs) {
      KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()",
              "window(0x%x) FAST_MODE timeout not elapsed (%dms)\n", window,
              static_cast<int>(elapsed));
      return false;
    }
    timer_->Start(kTimerRestart);
  } else if (timeoutMs_ == kSlowTimeoutMs) {
    if (elapsed < kSlowTimeoutMs) {
      KYX_LOG(kLogVerbose, "VisibleRegionHelper::GenerateVisibleRegion()",
              "window(0x%x) SLOW_MODE timeout not elapsed (%dms)\n", window,
              static_cast<int>(elapsed));
      return false;
    }
    timer_->Start(kTimerRestart);
  } else if (elapsed >= kSlowTimeoutMs) {
    // While the time-out is 100 ms, mode 0 computes on each call and leaves the stopwatch running.
    // Only when 1000 ms have passed since the last restart, by whichever mode, does it move to the
    // slow time-out.
    timeoutMs_ = kSlowTimeoutMs;
    timer_->Start(kTimerRestart);
  }

  if (!InitVisibleRegion()) {
    // A hidden window is not a failure: the cleared region goes on to the comparison, so the loss
    // of visibility is reported once as a change.
    visible_.Clear();
    lastType_ = RegionType::kNull;
  } else if (!visible_.IsEmpty()) {
    // The top-level windows from the top down to the window's own, their
    // facts fetched in one round trip.
    std::vector<WindowHandle> above = platform::GetTopLevelWindows();
    // Usually the top-level window is a child of the root itself.
    WindowHandle own = owner_->GetTopLevelWindow();
    // The list may hold only an outer frame of the registered top-level window. RootChild then
    // climbs to the ancestor directly below the root.
    if (std::find(above.begin(), above.end(), own) == above.end()) own = RootChild(own);
    size_t count = 0;
    while (count < above.size() && above[count] != own) ++count;
    bool capped = false;
    if (count > kMaxTopLevelWindows) {
      count = kMaxTopLevelWindows;
      capped = true;
    }
    above.resize(count);
    std::vector<WindowFacts> facts = platform::GetWindowFacts(above, true);
    for (size_t i = 0; i < facts.size() && !visible_.IsEmpty(); ++i) {
      Apply(facts[i].window, facts[i], RegionOp::kDiff);
    }
    // The warning is left out for an empty region, since further windows could not have taken
    // anything more from it.
    if (capped && !visible_.IsEmpty()) {
      KYX_LOG(kLogWarn, "VisibleRegionHelper::GenerateVisibleRegion()",
              "FindWindowEx() returned more than %d windows", kMaxTopLevelWindows);
    }
  }

  // Work goes into the spare buffer so that the last reported data stays intact for the comparison
  // and for failures.
  Buffer& next = buffers_[1 - current_];
  if (!FillBuffer(next)) {
    KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()",
            "RegionInfoInit() failed for window(0x%x)\n", window);
    return false;
  }
  // The header's bounding rectangle is the client rectangle on the screen.
  std::optional<Rect> client;
  // Uses the snapshot the region was seeded from, so bounds and rectangles agree. If
  // InitVisibleRegion stopped at the desktop check, own_ is blank and the rectangle is asked for
  // instead.
  if (own_.window == window && own_.exists) {
    client = own_.clientRect;
  } else {
    client = platform::GetClientRect(window);
  }
  // Dropped so that a later direct call of CalculateSysRegion fetches fresh facts.
  own_ = WindowFacts{};
  if (!client) {
    KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()",
            "RegionInfoInit() failed for window(0x%x)\n", window);
    next.size = 0;
    return false;
  }
  platform::RegionDataRect bounds{client->left, client->top, client->right, client->bottom};
  // Must follow FillBuffer, which writes the header, and precede the comparison. A fully covered
  // window that moves by one pixel has no rectangles before or after, and only these bounds show
  // the change.
  std::memcpy(next.data.get() + offsetof(platform::RegionDataHeader, bounds), &bounds,
              sizeof(bounds));

  const Buffer& last = buffers_[current_];
  bool same;
  // Before the first report the current buffer has size 0 and no data, so memcmp must not be
  // reached. Any filled buffer then counts as a change.
  if (last.size == 0 || next.size == 0) {
    same = last.size == next.size;
  } else {
    // Equal bounds, counts and rectangles in order: the whole bytes.
    same = last.size == next.size && std::memcmp(last.data.get(), next.data.get(), next.size) == 0;
  }
  if (same) {
    KYX_LOG(mode == kModeAdaptive ? kLogVerbose : kLogDebug,
            "VisibleRegionHelper::GenerateVisibleRegion()",
            "window(0x%x) visible region has not changed\n", window);
    return false;
  }
  current_ = 1 - current_;
  timeoutMs_ = kFastTimeoutMs;
  timer_->Start(kTimerRestart);
  KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()",
          "window(0x%x) visible region has changed\n", window);
  return true;
}

// Asks for the size with an empty span, grows the buffer if needed, then writes. The size is set
// only after a complete write.
bool VisibleRegionHelper::FillBuffer(Buffer& buffer) {
  const size_t needed = visible_.Data({});
  // Leaves room for the rounding below, so the capacity still fits in 32 bits.
  if (needed > UINT32_MAX - kBufferStep) {
    KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()", "GetRegionData(%d) failed\n",
            static_cast<int>(needed));
    return false;
  }
  if (buffer.data == nullptr || buffer.capacity < needed) {
    // Rounds up to a multiple of 128: 9 rectangles need 32 + 9 * 16 = 176 bytes and get 256.
    const uint32_t capacity =
        static_cast<uint32_t>((needed + kBufferStep - 1) / kBufferStep * kBufferStep);
    // The old block is replaced only once the new one exists, so data and capacity still match
    // after a failed allocation. Nothing is copied over, since the whole buffer is rewritten.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (grown == nullptr) {
      KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()",
              "Failed to allocate %d bytes\n", static_cast<int>(capacity));
      return false;
    }
    buffer.data = std::move(grown);
    buffer.capacity = capacity;
  }
  if (visible_.Data({buffer.data.get(), buffer.capacity}) != needed) {
    KYX_LOG(kLogDebug, "VisibleRegionHelper::GenerateVisibleRegion()", "GetRegionData(%d) failed\n",
            static_cast<int>(needed));
    return false;
  }
  buffer.size = static_cast<uint32_t>(needed);
  return true;
}

// On false, visible_ still holds its earlier contents, and GenerateVisibleRegion clears it. An
// unknown desktop skips the desktop check.
bool VisibleRegionHelper::InitVisibleRegion() {
  const WindowHandle window = owner_->GetWindow();
  own_ = WindowFacts{};
  aeroPeekEnabled_ = StringUtils::GetRegistryValueWow64(
                         "HKCU\\Software\\Microsoft\\Windows\\DWM\\EnableAeroPeek") == "1";
  aeroPeekActive_ = false;
  if (std::optional<uint32_t> desktop = owner_->GetDesktop();
      desktop && !platform::DesktopReceivesInput(*desktop)) {
    KYX_LOG(kLogVerbose, "VisibleRegionHelper::InitVisibleRegion()",
            "Window(0x%x) is not on the current desktop", window);
    return false;
  }
  // The window and its top-level window in one round trip.
  const WindowHandle topLevel = owner_->GetTopLevelWindow();
  std::vector<WindowFacts> facts =
      platform::GetWindowFacts(topLevel == window ? std::vector<WindowHandle>{window}
                                                  : std::vector<WindowHandle>{window, topLevel});
  own_ = facts[0];
  if (!IsVisible(facts[0], nullptr) || !IsVisible(facts.back(), nullptr)) {
    KYX_LOG(kLogVerbose, "VisibleRegionHelper::InitVisibleRegion()", "Window(0x%x) is not visible",
            window);
    return false;
  }
  CalculateSysRegion();
  return true;
}

void VisibleRegionHelper::CalculateSysRegion() {
  const WindowHandle window = owner_->GetWindow();
  const WindowHandle topLevel = owner_->GetTopLevelWindow();
  // InitVisibleRegion has normally just fetched these facts; a direct call gets them here.
  if (own_.window != window || !own_.exists) own_ = FactsOf(window);
  visible_.SetRect(own_.exists ? own_.clientRect : Rect{});
  lastType_ = visible_.Type();
  // Its visible children.
  for (WindowHandle child : platform::GetChildren(window)) {
    if (visible_.IsEmpty()) return;
    RegionOpWnd(child, RegionOp::kDiff, true);
  }
  // Up the tree: each parent clips, and the siblings above cover.
  WindowHandle current = window;
  while (!visible_.IsEmpty()) {
    // Stops here because the windows above the top-level one are subtracted later from the
    // top-level list. If the window is its own top-level window, the climb ends on the first pass.
    if (current == topLevel) {
      KYX_LOG(kLogVerbose, "VisibleRegionHelper::CalculateSysRegion()", "top level window found");
      return;
    }
    const WindowHandle parent = platform::GetParent(current);
    if (parent == 0 || parent == platform::GetDesktopWindow()) {
      KYX_LOG(kLogVerbose, "VisibleRegionHelper::CalculateSysRegion()", "no parent window found");
      return;
    }
    // Cuts to the parent's rectangle, then removes the siblings above `current`, and repeats one
    // level up. A window that sticks out of its parent thus loses the part outside.
    RegionOpWnd(parent, RegionOp::kAnd, true);
    for (WindowHandle sibling : platform::GetSiblingsAbove(current)) {
      if (visible_.IsEmpty()) return;
      RegionOpWnd(sibling, RegionOp::kDiff, true);
    }
    current = parent;
  }
}

// With `rectangleOnly`, only visibility and the window rectangle count, not opacity, cloaking or
// shape. A window that is skipped leaves the region alone, and the type of the previous operation
// is returned.
RegionType VisibleRegionHelper::RegionOpWnd(WindowHandle window, RegionOp op, bool rectangleOnly) {
  if (!rectangleOnly) return Apply(window, FactsOf(window), op);
  std::optional<Rect> rect;
  if (platform::IsWindowVisible(window)) rect = platform::GetWindowRect(window);
  if (rect) {
    scratch_.SetRect(*rect);
    lastType_ = visible_.Combine(visible_, scratch_, op);
    KYX_LOG(kLogVerbose, "VisibleRegionHelper::RegionOpWnd()",
            "Window(0x%x) RegionOp %s (%d,%d) - (%d,%d)  %dx%d -> %s", window, Op(op), rect->left,
            rect->top, rect->right, rect->bottom, Width(*rect), Height(*rect), TypeName(lastType_));
  }
  return lastType_;
}

RegionType VisibleRegionHelper::Apply(WindowHandle window, const WindowFacts& facts, RegionOp op) {
  if (IsVisible(facts, &scratch_)) {
    // Must be tested after IsVisible, which may have set the flag for this very window. Clearing
    // the region also ends the caller's walk.
    if (aeroPeekActive_) {
      visible_.Clear();
      lastType_ = RegionType::kNull;
      KYX_LOG(kLogVerbose, "VisibleRegionHelper::RegionOpWnd()", "Aero Peek is active");
    } else {
      lastType_ = visible_.Combine(visible_, scratch_, op);
    }
    KYX_LOG(kLogVerbose, "VisibleRegionHelper::RegionOpWnd()", "Window(0x%x) RegionOp %s -> %s",
            window, Op(op), TypeName(lastType_));
  }
  return lastType_;
}

bool VisibleRegionHelper::IsWindowVisibleEx(WindowHandle window, Region* region) {
  return IsVisible(FactsOf(window), region);
}

// `region` is written only when the result is true; each rejection returns before touching it.
bool VisibleRegionHelper::IsVisible(const WindowFacts& facts, Region* region) {
  const WindowHandle window = facts.window;
  const char* kName = "VisibleRegionHelper::IsWindowVisibleEx()";
  // A window that vanished covers nothing.
  if (!facts.exists || !facts.visible) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) is not visible", window);
    return false;
  }
  if (facts.minimised) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) is iconic", window);
    return false;
  }
  // The class, at most 127 characters and always terminated (the facts
  // carry it cut and checked).
  const std::string windowClass = facts.windowClass.value_or(std::string());
  KYX_LOG(kLogVerbose, kName, "Window(0x%x) - Class(%s)", window, windowClass.c_str());
  // Only logged: a window that lets input through still covers what lies below.
  if (facts.inputTransparent) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) is marked WS_EX_TRANSPARENT", window);
  }
  if (facts.layered.layered) {
    if (facts.layered.alphaReadable) {
      // Alpha 63 covers nothing, 64 covers fully. The class names are consulted only for layered
      // windows whose alpha can't be read.
      if (facts.layered.alpha < 64) {
        KYX_LOG(kLogVerbose, kName, "Window(0x%x) is transparent (alpha = %d)", window,
                facts.layered.alpha);
        return false;
      }
    } else if (IsTransparentClass(windowClass)) {
      KYX_LOG(kLogVerbose, kName, "Window(0x%x) is transparent (class = \"%s\")", window,
              windowClass.c_str());
      return false;
    }
  }
  if (facts.cloaked != 0) {
    char text[16];
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) is cloaked by %s", window,
            CloakName(facts.cloaked, text));
    return false;
  }
  if (region != nullptr) {
    if (facts.region) {
      KYX_LOG(kLogVerbose, kName, "Window(0x%x) has a %s", window, TypeName(facts.region->Type()));
      RegionDump(window, *facts.region);
      if (facts.region->IsEmpty()) return false;
      *region = *facts.region;
      // The window region is relative to the window's corner: (0,0) - (200,50) in a window at
      // (120,120) becomes (120,120) - (320,170) on the screen.
      region->Offset(facts.windowRect.left, facts.windowRect.top);
    } else {
      const bool frame = facts.frameBounds.has_value();
      const Rect rect = frame ? *facts.frameBounds : facts.windowRect;
      const char* what = frame ? "Extended Frame" : "Window Rect";
      if (rect.IsEmpty()) {
        KYX_LOG(kLogVerbose, kName, "Window(0x%x) %s is empty", window, what);
        return false;
      }
      region->SetRect(rect);
      KYX_LOG(kLogVerbose, kName, "Window(0x%x) %s = (%d,%d) - (%d,%d)  %dx%d", window, what,
              rect.left, rect.top, rect.right, rect.bottom, Width(rect), Height(rect));
    }
  } else {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) is visible", window);
  }
  // The task-bar thumbnails hide the overlay while they are shown.
  if (aeroPeekEnabled_ && windowClass == "TaskListThumbnailWnd" &&
      platform::GetWindowUnderCursor() == window) {
    // Stays set until the next InitVisibleRegion, so the windows that follow in the walk see it
    // too.
    aeroPeekActive_ = true;
  }
  return true;
}

void VisibleRegionHelper::RegionDump(WindowHandle window, const Region& region) {
  // Returns before the window queries below, which serve only the log.
  if (!LogLevelOn(kLogVerbose)) return;
  const char* kName = "VisibleRegionHelper::RegionDump()";
  if (std::optional<Rect> r = platform::GetWindowRect(window)) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) WndRect   = (%d,%d) - (%d,%d)  %dx%d", window,
            r->left, r->top, r->right, r->bottom, Width(*r), Height(*r));
  }
  if (std::optional<Rect> r = platform::GetFrameBounds(window)) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) WndBounds = (%d,%d) - (%d,%d)  %dx%d", window,
            r->left, r->top, r->right, r->bottom, Width(*r), Height(*r));
  }
  const Rect b = region.Bounds();
  KYX_LOG(kLogVerbose, kName, "Window(0x%x) RgnBounds = (%d,%d) - (%d,%d)  %dx%d", window, b.left,
          b.top, b.right, b.bottom, Width(b), Height(b));
  int i = 0;
  for (const Rect& r : region.Rects()) {
    KYX_LOG(kLogVerbose, kName, "Window(0x%x) Rect[%d] = (%d,%d) - (%d,%d)  %dx%d", window, i++,
            r.left, r.top, r.right, r.bottom, Width(r), Height(r));
  }
}

}  // namespace kyx
