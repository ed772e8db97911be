// A windowed minimum or maximum of samples (Kathleen Nichols' algorithm):
// three samples, the best and two later candidates, each with a time stamp;
// a sample at least as good as the best resets all three, and samples
// shift up as the best grows older than the window. Stamps are whatever
// clock the caller uses (seconds, or round counts).
#ifndef KYX_LIB_UDPFEC_FEC_WINDOWED_FILTER_H_
#define KYX_LIB_UDPFEC_FEC_WINDOWED_FILTER_H_

#include <algorithm>

struct FECWindowedFilter {
  struct Sample {
    double value;
    double stamp;
  };
  Sample s[3];
  double window;
  bool isMax;

  void Reset(double value, double stamp) { s[0] = s[1] = s[2] = {value, stamp}; }
  double Best() const { return s[0].value; }

  void Feed(double value, double now) {
    const Sample n{value, std::max(now, s[2].stamp)};
    auto atLeastAsGood = [this](double a, double b) { return isMax ? a >= b : a <= b; };
    if (atLeastAsGood(value, s[0].value)) {
      Reset(value, n.stamp);
      return;
    }
    if (atLeastAsGood(value, s[1].value)) {
      s[1] = s[2] = n;
    } else if (atLeastAsGood(value, s[2].value)) {
      s[2] = n;
    }
    const double age = n.stamp - s[0].stamp;
    if (age > window) {
      for (int i = 0; i < 3 && n.stamp - s[0].stamp > window; ++i) {
        s[0] = s[1];
        s[1] = s[2];
        s[2] = n;
      }
    } else if (s[1].stamp == s[0].stamp && age > window / 4) {
      s[1] = s[2] = n;
    } else if (s[2].stamp == s[1].stamp && age > window / 2) {
      s[2] = n;
    }
  }
};

inline FECWindowedFilter FECMinFilter(double window, double value, double stamp) {
  FECWindowedFilter f{{}, window, false};
  f.Reset(value, stamp);
  return f;
}
inline FECWindowedFilter FECMaxFilter(double window, double value, double stamp) {
  FECWindowedFilter f{{}, window, true};
  f.Reset(value, stamp);
  return f;
}

#endif  // KYX_LIB_UDPFEC_FEC_WINDOWED_FILTER_H_
