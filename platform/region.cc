/*
 * Computes set operations on pixel regions held as canonical band lists. Combine settles the cases
 * that the bounds decide; otherwise Sweep walks both lists from the top down, passes strips
 * covered by both to a span routine and writes through BandWriter, which merges equal touching
 * bands. Rectangles in no particular order, from a caller, from region data or from a clamped
 * Offset, go through Normalize instead. Both paths build in a per-thread scratch list that Adopt
 * then copies or swaps into the region, so the operands stay readable until the result is
 * complete.
 */
#include "platform/region.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/region_data.h"

namespace kyx::platform {

namespace {

// Both limits are held in 64 bits so that edge sums and kMax + 1 can be formed without overflow.
constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

// The end of the band that starts at `p`.
const Rect* BandEnd(const Rect* p, const Rect* end) {
  // Needs p != end. Comparing tops is enough, since two bands of a canonical list cannot share
  // one.
  const int32_t top = p->top;
  const Rect* q = p + 1;
  while (q != end && q->top == top) ++q;
  return q;
}

// Builds a canonical rectangle list band by band, from the top down: each
// band is appended with its spans in order, and merged into the band above
// when it touches it with the same spans.
class BandWriter {
 public:
  explicit BandWriter(std::vector<Rect>* out) : out_(out) { out_->clear(); }

  void BeginBand(int32_t top, int32_t bottom) {
    top_ = top;
    bottom_ = bottom;
    // An index rather than a pointer, because adding spans may reallocate the list.
    start_ = out_->size();
  }
  void AddSpan(int32_t left, int32_t right) { out_->push_back({left, top_, right, bottom_}); }
  void EndBand() {
    const size_t count = out_->size() - start_;
    // An empty band leaves previous_ alone. The gap it stands for still prevents a merge, because
    // the next band's top no longer equals the previous bottom.
    if (count == 0) return;
    // The previous band ends right where this one starts, so start_ - previous_ is its span count.
    if (havePrevious_ && start_ - previous_ == count && (*out_)[previous_].bottom == top_) {
      bool same = true;
      for (size_t i = 0; i < count && same; ++i) {
        const Rect& above = (*out_)[previous_ + i];
        const Rect& here = (*out_)[start_ + i];
        same = above.left == here.left && above.right == here.right;
      }
      if (same) {
        // Bands 0-10 and 10-20 that both hold [0, 5) become one band 0-20. previous_ keeps
        // pointing at the grown band, so a third equal band can join it as well.
        for (size_t i = 0; i < count; ++i) (*out_)[previous_ + i].bottom = bottom_;
        out_->resize(start_);
        return;
      }
    }
    previous_ = start_;
    havePrevious_ = true;
  }

  // Whole bands of a canonical list, none of them cut: only the first may
  // merge with the band above, the rest go in as they are.
  void CopyBands(const Rect* first, const Rect* last) {
    if (first == last) return;
    const Rect* firstEnd = BandEnd(first, last);
    BeginBand(first->top, first->bottom);
    for (const Rect* r = first; r != firstEnd; ++r) AddSpan(r->left, r->right);
    EndBand();
    if (firstEnd == last) return;
    // Taken after EndBand, since a merge there removes the first band's rectangles again and
    // changes where the rest will land.
    const size_t at = out_->size();
    out_->insert(out_->end(), firstEnd, last);
    // Walks back to the start of the last band copied, which is what the next EndBand has to
    // compare with.
    const Rect* lastBand = last - 1;
    while (lastBand != firstEnd && (lastBand - 1)->top == lastBand->top) --lastBand;
    previous_ = at + static_cast<size_t>(lastBand - firstEnd);
    havePrevious_ = true;
  }

 private:
  std::vector<Rect>* out_;
  size_t start_ = 0;
  size_t previous_ = 0;
  bool havePrevious_ = false;
  int32_t top_ = 0;
  int32_t bottom_ = 0;
};

// The first rectangle of [p, end) whose bottom is below `y`: bottoms never
// decrease along a canonical list.
const Rect* EndingBy(const Rect* p, const Rect* end, int32_t y) {
  // A bottom equal to y counts as ended: with bottoms 10, 10, 20, 30 and y = 20 the result is the
  // rectangle ending at 30. Rectangles of one band share their bottom, so the split falls between
  // bands.
  return std::partition_point(p, end, [y](const Rect& r) { return r.bottom <= y; });
}

// The spans of one band, cut to [top, bottom).
void CopyBand(BandWriter& out, const Rect* band, const Rect* bandEnd, int32_t top, int32_t bottom) {
  out.BeginBand(top, bottom);
  for (const Rect* r = band; r != bandEnd; ++r) out.AddSpan(r->left, r->right);
  out.EndBand();
}

void IntersectSpans(BandWriter& out, const Rect* a, const Rect* aEnd, const Rect* b,
                    const Rect* bEnd) {
  // Walks both sorted lists at once. For a = [0, 10), [20, 30) and b = [5, 25) it writes [5, 10),
  // steps a, writes [20, 25), then runs out of b.
  while (a != aEnd && b != bEnd) {
    const int32_t left = std::max(a->left, b->left);
    const int32_t right = std::min(a->right, b->right);
    if (left < right) out.AddSpan(left, right);
    // Only the span that ends first is finished; the longer one may still meet the other list's
    // next span.
    if (a->right < b->right) {
      ++a;
    } else if (b->right < a->right) {
      ++b;
    } else {
      ++a;
      ++b;
    }
  }
}

void SubtractSpans(BandWriter& out, const Rect* a, const Rect* aEnd, const Rect* b,
                   const Rect* bEnd) {
  // For a = [0, 10) and b = [2, 4), [8, 12) this writes [0, 2) and [4, 8). The last b span reaches
  // past 10, so nothing remains to write.
  for (; a != aEnd; ++a) {
    int32_t left = a->left;
    const int32_t right = a->right;
    // Spans of b wholly left of this one are left of every later one too.
    while (b != bEnd && b->right <= left) ++b;
    // A separate cursor is used because a span of b that reaches beyond this span of a may also
    // cut the next one, so b itself must not move past it.
    for (const Rect* k = b; k != bEnd && k->left < right; ++k) {
      if (k->left > left) out.AddSpan(left, k->left);
      if (k->right >= right) {
        left = right;
        break;
      }
      left = std::max(left, k->right);
    }
    if (left < right) out.AddSpan(left, right);
  }
}

// Union (xor false) or exclusive or (xor true) of two span lists: a sweep
// over their edges in order, edges at the same x taken together, so that
// spans that touch come out as one.
void MergeSpans(BandWriter& out, const Rect* a, const Rect* aEnd, const Rect* b, const Rect* bEnd,
                bool exclusive) {
  // inA and inB tell whether the sweep is inside a span of each list, and so whether that list's
  // next edge is a right or a left one.
  bool inA = false, inB = false, inside = false;
  int32_t start = 0;
  while (a != aEnd || b != bEnd) {
    // An exhausted list reports kMax + 1, beyond any real edge, so the other list's edges win the
    // minimum.
    const int64_t ax = a != aEnd ? (inA ? a->right : a->left) : kMax + 1;
    const int64_t bx = b != bEnd ? (inB ? b->right : b->left) : kMax + 1;
    const int64_t x = std::min(ax, bx);
    if (ax == x) {
      if (inA) ++a;
      inA = !inA;
    }
    if (bx == x) {
      if (inB) ++b;
      inB = !inB;
    }
    const bool now = exclusive ? (inA != inB) : (inA || inB);
    // Or of [0, 5) and [5, 9): at 5 one span closes as the other opens, the state stays inside,
    // and [0, 9) comes out whole. Xor of [0, 10) and [5, 15) closes at 5 and reopens at 10, giving
    // [0, 5) and [10, 15).
    if (now == inside) continue;
    if (now) {
      start = static_cast<int32_t>(x);
    } else {
      out.AddSpan(start, static_cast<int32_t>(x));
    }
    inside = now;
  }
}

// The general case: both band lists swept once from the top down. Where
// only one operand has pixels its band is kept or dropped as the operation
// says; where both have, their spans are combined.
void Sweep(std::span<const Rect> first, std::span<const Rect> second, RegionOp op,
           std::vector<Rect>* result) {
  // The writer clears the result at once, so it must not be the storage of either operand.
  BandWriter out(result);
  // Pixels only in the first operand survive all operations swept here but kAnd; those only in the
  // second survive kOr and kXor.
  const bool keepFirst = op != RegionOp::kAnd;
  const bool keepSecond = op == RegionOp::kOr || op == RegionOp::kXor;
  const Rect* a = first.data();
  const Rect* aLast = a + first.size();
  const Rect* b = second.data();
  const Rect* bLast = b + second.size();
  int64_t done = kMin;  // everything above this line is written
  const Rect* aEnd = a != aLast ? BandEnd(a, aLast) : aLast;
  const Rect* bEnd = b != bLast ? BandEnd(b, bLast) : bLast;
  while (a != aLast && b != bLast) {
    // A band may already be written down to done, so its effective top is the lower of the two
    // lines. The rectangles themselves are not changed.
    const int32_t aTop = static_cast<int32_t>(std::max<int64_t>(a->top, done));
    const int32_t bTop = static_cast<int32_t>(std::max<int64_t>(b->top, done));
    if (aTop < bTop) {
      // Stops where the other operand begins. Or of a band 0-10 and a band 4-20 writes 0-4 from
      // the first, 4-10 from both, and 10-20 from the second in the tail after the loop.
      const int32_t bottom = std::min(a->bottom, bTop);
      if (keepFirst) CopyBand(out, a, aEnd, aTop, bottom);
      done = bottom;
      if (bottom == a->bottom) {
        // Then every whole band that ends before the other's begins.
        a = aEnd;
        // The search finds the whole run at once, so a long stretch beside a gap in the other
        // operand is copied, or dropped for kAnd, without a loop step per band.
        const Rect* run = EndingBy(a, aLast, bTop);
        if (run != a) {
          if (keepFirst) out.CopyBands(a, run);
          done = (run - 1)->bottom;
          a = run;
        }
        if (a != aLast) aEnd = BandEnd(a, aLast);
      }
      continue;
    }
    if (bTop < aTop) {
      const int32_t bottom = std::min(b->bottom, aTop);
      if (keepSecond) CopyBand(out, b, bEnd, bTop, bottom);
      done = bottom;
      if (bottom == b->bottom) {
        b = bEnd;
        const Rect* run = EndingBy(b, bLast, aTop);
        if (run != b) {
          if (keepSecond) out.CopyBands(b, run);
          done = (run - 1)->bottom;
          b = run;
        }
        if (b != bLast) bEnd = BandEnd(b, bLast);
      }
      continue;
    }
    // Both bands now start at the same line, and the strip lasts until the first of them ends.
    const int32_t bottom = std::min(a->bottom, b->bottom);
    out.BeginBand(aTop, bottom);
    switch (op) {
      case RegionOp::kAnd:
        IntersectSpans(out, a, aEnd, b, bEnd);
        break;
      case RegionOp::kDiff:
        SubtractSpans(out, a, aEnd, b, bEnd);
        break;
      case RegionOp::kOr:
        MergeSpans(out, a, aEnd, b, bEnd, false);
        break;
      // Only kXor gets here, as Combine handles kCopy before it calls Sweep.
      default:
        MergeSpans(out, a, aEnd, b, bEnd, true);
        break;
    }
    out.EndBand();
    done = bottom;
    // Both tests are made before either cursor moves. A band that is not finished stays current
    // and is cut by done on the next round.
    const bool aDone = a->bottom == bottom;
    const bool bDone = b->bottom == bottom;
    if (aDone) {
      a = aEnd;
      if (a != aLast) aEnd = BandEnd(a, aLast);
    }
    if (bDone) {
      b = bEnd;
      if (b != bLast) bEnd = BandEnd(b, bLast);
    }
  }
  // What is left of one list: its first band may have been cut at `done`,
  // the rest are whole.
  if (keepFirst && a != aLast) {
    // aEnd still marks the end of the current band, because the loop renews it whenever a moves to
    // another band.
    CopyBand(out, a, aEnd, static_cast<int32_t>(std::max<int64_t>(a->top, done)), a->bottom);
    out.CopyBands(aEnd, aLast);
  }
  if (keepSecond && b != bLast) {
    CopyBand(out, b, bEnd, static_cast<int32_t>(std::max<int64_t>(b->top, done)), b->bottom);
    out.CopyBands(bEnd, bLast);
  }
}

// The canonical list of the union of any rectangles (empty ones ignored):
// a sweep down the distinct edges, each strip between two of them one band
// of the merged spans of the rectangles that cover it.
void Normalize(std::span<const Rect> rects, std::vector<Rect>* result) {
  std::vector<Rect> sorted;
  sorted.reserve(rects.size());
  std::vector<int32_t> edges;
  edges.reserve(rects.size() * 2);
  for (const Rect& r : rects) {
    if (r.IsEmpty()) continue;
    sorted.push_back(r);
    // Each top and bottom becomes a strip border, so a rectangle covers a strip either in full
    // height or not at all.
    edges.push_back(r.top);
    edges.push_back(r.bottom);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Rect& x, const Rect& y) { return x.top < y.top; });
  std::sort(edges.begin(), edges.end());
  // Repeated edges would produce strips of zero height.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Rectangles (0, 0, 10, 10) and (5, 5, 15, 15) give edges 0, 5, 10, 15 and three bands: [0, 10)
  // for 0-5, [0, 15) for 5-10 and [5, 15) for 10-15.
  BandWriter out(result);
  // The rectangles covering the current strip, by left edge.
  std::vector<const Rect*> covering;
  size_t next = 0;
  for (size_t e = 0; e + 1 < edges.size(); ++e) {
    const int32_t top = edges[e];
    const int32_t bottom = edges[e + 1];
    // Rectangles that ended must leave before new ones enter, otherwise their spans would leak
    // into this strip.
    std::erase_if(covering, [top](const Rect* r) { return r->bottom <= top; });
    // Testing for equality is enough, since each top is itself an edge and the strips are visited
    // in order. The stored pointers stay valid because sorted no longer grows.
    for (; next < sorted.size() && sorted[next].top == top; ++next) {
      const Rect* r = &sorted[next];
      covering.insert(
          std::upper_bound(covering.begin(), covering.end(), r,
                           [](const Rect* x, const Rect* y) { return x->left < y->left; }),
          r);
    }
    // A vertical gap between rectangles writes no band.
    if (covering.empty()) continue;
    out.BeginBand(top, bottom);
    int32_t left = covering[0]->left;
    int32_t right = covering[0]->right;
    for (size_t i = 1; i < covering.size(); ++i) {
      // The <= also joins spans that merely touch, as the canonical form demands. The max matters
      // when a span lies wholly inside an earlier, wider one.
      if (covering[i]->left <= right) {
        right = std::max(right, covering[i]->right);
      } else {
        out.AddSpan(left, right);
        left = covering[i]->left;
        right = covering[i]->right;
      }
    }
    out.AddSpan(left, right);
    out.EndBand();
  }
}

// The scratch list every combination of this thread is built in, so that
// combining allocates only while the largest result so far grows.
std::vector<Rect>& Scratch() {
  // Holds a result only between building and Adopt; the next build on the same thread overwrites
  // it. After a swap in Adopt it carries the region's former heap storage.
  thread_local std::vector<Rect> scratch;
  return scratch;
}

bool Overlaps(const Rect& a, const Rect& b) {
  // The comparisons are strict because right and bottom are exclusive: rectangles that only share
  // an edge have no pixel in common.
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool Encloses(const Rect& outer, const Rect& inner) {
  return outer.left <= inner.left && inner.right <= outer.right && outer.top <= inner.top &&
         inner.bottom <= outer.bottom;
}

int32_t Clamp(int64_t v) {
  return static_cast<int32_t>(std::clamp(v, kMin, kMax));
}

}  // namespace

Region::Region(const Rect& rect) {
  SetRect(rect);
}

Region::Region(std::span<const Rect> rects) {
  if (rects.size() == 1) {
    SetRect(rects[0]);
    return;
  }
  std::vector<Rect>& scratch = Scratch();
  Normalize(rects, &scratch);
  Adopt(scratch);
}

Region::Region(const Region& other) {
  // data_ cannot simply be copied, since it may point into the other object's own inline array.
  Assign(other.data_, other.size_);
}

Region::Region(Region&& other) noexcept {
  *this = std::move(other);
}

Region& Region::operator=(const Region& other) {
  if (this != &other) Assign(other.data_, other.size_);
  return *this;
}

Region& Region::operator=(Region&& other) noexcept {
  if (this == &other) return *this;
  // Inline rectangles live inside the source object and must be copied; a heap list changes owner
  // with its vector, after which data_ has to be pointed at it again.
  if (other.data_ == other.inline_) {
    std::copy(other.data_, other.data_ + other.size_, inline_);
    data_ = inline_;
  } else {
    heap_ = std::move(other.heap_);
    data_ = heap_.data();
  }
  size_ = other.size_;
  bounds_ = other.bounds_;
  // Leaves the source as a valid empty region, with data_ no longer pointing at storage it gave
  // away.
  other.heap_.clear();
  other.data_ = other.inline_;
  other.size_ = 0;
  other.bounds_ = {};
  return *this;
}

Region::~Region() = default;

void Region::ComputeBounds() {
  if (size_ == 0) {
    bounds_ = {};
    return;
  }
  // Bands run from the top down, so the first rectangle has the least top and the last one the
  // greatest bottom. Only left and right need the scan.
  bounds_ = {data_[0].left, data_[0].top, data_[0].right, data_[size_ - 1].bottom};
  for (uint32_t i = 1; i < size_; ++i) {
    bounds_.left = std::min(bounds_.left, data_[i].left);
    bounds_.right = std::max(bounds_.right, data_[i].right);
  }
}

void Region::Assign(const Rect* rects, size_t count) {
  if (rects == data_ && count == size_) return;
  if (count <= kInline) {
    std::copy(rects, rects + count, inline_);
    data_ = inline_;
  } else {
    heap_.assign(rects, rects + count);
    // Refreshed after assign, which may have moved the buffer. When a list shrinks to the inline
    // array, heap_ keeps its capacity for later use.
    data_ = heap_.data();
  }
  size_ = static_cast<uint32_t>(count);
  ComputeBounds();
}

void Region::Adopt(std::vector<Rect>& built) {
  // Small results are copied so that the scratch list keeps its large buffer; larger ones are
  // swapped in without copying a rectangle.
  if (built.size() <= kInline) {
    Assign(built.data(), built.size());
    return;
  }
  heap_.swap(built);
  data_ = heap_.data();
  size_ = static_cast<uint32_t>(heap_.size());
  ComputeBounds();
}

void Region::Clear() {
  // Storage and data_ stay as they are, because size_ alone decides how many rectangles count.
  size_ = 0;
  bounds_ = {};
}

void Region::SetRect(const Rect& rect) {
  if (rect.IsEmpty()) {
    Clear();
    return;
  }
  inline_[0] = rect;
  data_ = inline_;
  size_ = 1;
  bounds_ = rect;
}

RegionType Region::Combine(const Region& a, const Region& b, RegionOp op) {
  // Each shortcut either assigns a whole operand, which is harmless when that operand is *this, or
  // computes its result before storing it.
  switch (op) {
    case RegionOp::kCopy:
      *this = a;
      return Type();
    case RegionOp::kAnd:
      if (a.IsEmpty() || b.IsEmpty() || !Overlaps(a.bounds_, b.bounds_)) {
        Clear();
        return Type();
      }
      if (a.size_ == 1 && b.size_ == 1) {
        const Rect& x = a.data_[0];
        const Rect& y = b.data_[0];
        SetRect({std::max(x.left, y.left), std::max(x.top, y.top), std::min(x.right, y.right),
                 std::min(x.bottom, y.bottom)});
        return Type();
      }
      // With a single rectangle the bounds are the region itself, so enclosing the other's bounds
      // means holding all of its pixels. For a complex region the bounds could span holes, hence
      // the size test.
      if (a.size_ == 1 && Encloses(a.bounds_, b.bounds_)) {
        *this = b;
        return Type();
      }
      if (b.size_ == 1 && Encloses(b.bounds_, a.bounds_)) {
        *this = a;
        return Type();
      }
      break;
    case RegionOp::kOr:
      if (a.IsEmpty() || (b.size_ == 1 && Encloses(b.bounds_, a.bounds_))) {
        *this = b;
        return Type();
      }
      if (b.IsEmpty() || (a.size_ == 1 && Encloses(a.bounds_, b.bounds_))) {
        *this = a;
        return Type();
      }
      break;
    case RegionOp::kDiff:
      if (a.IsEmpty() || (b.size_ == 1 && Encloses(b.bounds_, a.bounds_))) {
        Clear();
        return Type();
      }
      // When the bounds do not overlap there is nothing to take away, so the first operand is the
      // answer.
      if (b.IsEmpty() || !Overlaps(a.bounds_, b.bounds_)) {
        *this = a;
        return Type();
      }
      break;
    case RegionOp::kXor:
      if (a.IsEmpty()) {
        *this = b;
        return Type();
      }
      if (b.IsEmpty()) {
        *this = a;
        return Type();
      }
      break;
  }
  std::vector<Rect>& scratch = Scratch();
  // *this is still unmodified on this path, so a or b may be the same object. Only Adopt replaces
  // its rectangles.
  Sweep(a.Rects(), b.Rects(), op, &scratch);
  Adopt(scratch);
  return Type();
}

void Region::Offset(int32_t dx, int32_t dy) {
  if (size_ == 0 || (dx == 0 && dy == 0)) return;
  // If the bounds fit after the move, so does each rectangle inside them, and the 32-bit additions
  // below cannot overflow.
  const bool fits = int64_t{bounds_.left} + dx >= kMin && int64_t{bounds_.right} + dx <= kMax &&
                    int64_t{bounds_.top} + dy >= kMin && int64_t{bounds_.bottom} + dy <= kMax;
  if (fits) {
    // A translation keeps the canonical form.
    for (uint32_t i = 0; i < size_; ++i) {
      data_[i].left += dx;
      data_[i].right += dx;
      data_[i].top += dy;
      data_[i].bottom += dy;
    }
    bounds_ = {bounds_.left + dx, bounds_.top + dy, bounds_.right + dx, bounds_.bottom + dy};
    return;
  }
  // Edges stop at the ends of the range: rectangles may collapse or now
  // touch, so the list is built again.
  std::vector<Rect> moved(data_, data_ + size_);
  // Moving left 2147483640 and right 2147483647 by 10 puts both at 2147483647; Normalize then
  // drops the rectangle as empty.
  for (Rect& r : moved) {
    r = {Clamp(int64_t{r.left} + dx), Clamp(int64_t{r.top} + dy), Clamp(int64_t{r.right} + dx),
         Clamp(int64_t{r.bottom} + dy)};
  }
  std::vector<Rect>& scratch = Scratch();
  Normalize(moved, &scratch);
  Adopt(scratch);
}

Rect Region::Bounds() const {
  return bounds_;
}

RegionType Region::Type() const {
  return size_ == 0 ? RegionType::kNull : size_ == 1 ? RegionType::kSimple : RegionType::kComplex;
}

bool Region::Contains(int32_t x, int32_t y) const {
  // A point outside the bounds is rejected without a scan; right and bottom are exclusive here
  // too.
  if (size_ == 0 || x < bounds_.left || x >= bounds_.right || y < bounds_.top ||
      y >= bounds_.bottom) {
    return false;
  }
  for (uint32_t i = 0; i < size_; ++i) {
    const Rect& r = data_[i];
    // Tops are in ascending order, so once one lies below y no later rectangle can hold the point.
    if (r.top > y) break;
    if (y < r.bottom && x >= r.left && x < r.right) return true;
  }
  return false;
}

size_t Region::Data(std::span<uint8_t> out) const {
  const size_t needed = RegionDataSize(size_);
  // Returning the size before writing lets a caller ask with an empty span, allocate, and call
  // again.
  if (out.size() < needed) return needed;
  RegionDataHeader header{};
  header.headerSize = kRegionDataHeaderSize;
  header.type = kRegionDataTypeRectangles;
  header.count = size_;
  header.rectBytes = size_ * kRegionDataRectSize;
  header.bounds = {bounds_.left, bounds_.top, bounds_.right, bounds_.bottom};
  std::memcpy(out.data(), &header, sizeof(header));
  // The rectangles are copied as one block, which requires both structures to have the same size.
  static_assert(sizeof(Rect) == sizeof(RegionDataRect));
  if (size_ != 0) std::memcpy(out.data() + kRegionDataHeaderSize, data_, size_ * sizeof(Rect));
  return needed;
}

std::optional<Region> Region::FromData(std::span<const uint8_t> data) {
  // Checked first, so that subtracting the header size from the buffer size further down cannot
  // wrap.
  if (data.size() < kRegionDataHeaderSize) return std::nullopt;
  RegionDataHeader header;
  std::memcpy(&header, data.data(), sizeof(header));
  if (header.headerSize != kRegionDataHeaderSize || header.type != kRegionDataTypeRectangles) {
    return std::nullopt;
  }
  // Multiplied in 64 bits: a count of 268435457 times 16 would wrap to 16 in 32 bits and look like
  // a single rectangle.
  const uint64_t bytes = uint64_t{header.count} * kRegionDataRectSize;
  if (header.rectBytes != bytes || bytes > data.size() - kRegionDataHeaderSize) return std::nullopt;
  // Allocated only after the count has been checked against the buffer, so the input's real length
  // limits the allocation.
  std::vector<Rect> rects(header.count);
  if (bytes != 0) std::memcpy(rects.data(), data.data() + kRegionDataHeaderSize, bytes);
  // Goes through the span constructor, which rebuilds the canonical form and computes the bounds
  // from the rectangles.
  return Region(std::span<const Rect>(rects));
}

bool operator==(const Region& a, const Region& b) {
  // Comparing lists is enough because equal pixel sets have the same canonical list. Sizes come
  // first, so std::equal does not read past the shorter one.
  return a.size_ == b.size_ && std::equal(a.data_, a.data_ + a.size_, b.data_);
}

const char* RegionOpName(int32_t op) {
  // Takes a raw number rather than RegionOp, so values outside the enum can be named too: 7 gives
  // "7Op".
  switch (op) {
    case 1:
      return "AND";
    case 2:
      return "OR";
    case 3:
      return "XOR";
    case 4:
      return "DIFF";
    case 5:
      return "COPY";
  }
  thread_local char text[32];
  std::snprintf(text, sizeof(text), "%dOp", op);
  return text;
}

const char* RegionTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "Null Region";
    case 2:
      return "Simple Region";
    case 3:
      return "Complex Region";
  }
  // This buffer is separate from the one in RegionOpName, so one log line can use both names. The
  // longest text, for -2147483648, takes 18 characters and fits.
  thread_local char text[32];
  std::snprintf(text, sizeof(text), "%d Region", type);
  return text;
}

}  // namespace kyx::platform
