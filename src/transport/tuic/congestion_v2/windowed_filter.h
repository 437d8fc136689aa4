// A windowed best-of filter: the best sample seen within the last window of
// time (here, rounds), kept as three estimates so that the best can expire
// and be replaced by one that is still fresh without rescanning history.
#pragma once

#include <array>
#include <cstdint>

namespace zantor::transport::tuic::congestion_v2 {

// Compare(a, b) is true when a is at least as good as b; IsZero(s) tells an
// unset sample.
template <typename Sample, typename Time, typename Compare>
class WindowedFilter {
 public:
  // emptyByTime: the filter counts as empty while its best estimate's time
  // is zero (the first sender's reading), rather than while its sample is.
  explicit WindowedFilter(Time windowLength, Sample zero = Sample{}, bool emptyByTime = false)
      : windowLength_(windowLength), emptyByTime_(emptyByTime) {
    estimates_.fill(Estimate{zero, Time{}});
  }

  void Update(Sample s, Time t) {
    Compare cmp;
    bool empty = emptyByTime_ ? estimates_[0].time == Time{} : Compare::IsZero(estimates_[0].sample);
    if (empty || cmp(s, estimates_[0].sample) ||
        t - estimates_[2].time > windowLength_) {
      Reset(s, t);
      return;
    }
    if (cmp(s, estimates_[1].sample)) {
      estimates_[1] = {s, t};
      estimates_[2] = {s, t};
    } else if (cmp(s, estimates_[2].sample)) {
      estimates_[2] = {s, t};
    }
    if (t - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = {s, t};
      if (t - estimates_[0].time > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (Compare::Equal(estimates_[1].sample, estimates_[0].sample) &&
        t - estimates_[1].time > windowLength_ / 4) {
      estimates_[1] = {s, t};
      estimates_[2] = {s, t};
      return;
    }
    if (Compare::Equal(estimates_[2].sample, estimates_[1].sample) &&
        t - estimates_[2].time > windowLength_ / 2) {
      estimates_[2] = {s, t};
    }
  }

  void Reset(Sample s, Time t) { estimates_.fill(Estimate{s, t}); }

  const Sample& GetBest() const { return estimates_[0].sample; }
  const Sample& GetSecondBest() const { return estimates_[1].sample; }
  const Sample& GetThirdBest() const { return estimates_[2].sample; }
  Time BestTime() const { return estimates_[0].time; }

  struct Estimate {
    Sample sample;
    Time time;
  };
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

 private:
  Time windowLength_;
  bool emptyByTime_;
  std::array<Estimate, 3> estimates_;
};

// Numeric maximum, for bandwidths.
template <typename T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
  static bool IsZero(const T& s) { return s == T{}; }
  static bool Equal(const T& a, const T& b) { return a == b; }
};

}  // namespace zantor::transport::tuic::congestion_v2
