// Paired timing for the benchmarks.
#include "paired.h"

#include <algorithm>
#include <chrono>

namespace bench {

// Times two pieces of work in pairs and reduces the samples to medians. run() measures a pair and
// hands it to add(), which callers with their own clock use directly; both vectors grow together,
// so index i is the same pair in each, and ratios and differences rely on that.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
  double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // nth_element left the smaller half in front, so its maximum is the other middle value: 4, 1, 3,
  // 2 gives upper 3, lower 2 and a median of 2.5.
  double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(mid));
  return (lower + upper) / 2;
}

double seconds_of(const std::function<void()> &work) {
  auto start = std::chrono::steady_clock::now();
  work();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count();
}

bool Pairs::run(const std::function<bool()> &work, const std::function<bool()> &bare) {
  bool ok = true;
  auto timed = [&ok](const std::function<bool()> &f) {
    // f() comes first so that the second piece runs even after the first failed.
    return seconds_of([&] { ok = f() && ok; });
  };
  double w = 0, b = 0;
  if (work_.size() % 2 == 0) {
    w = timed(work);
    b = timed(bare);
  } else {
    b = timed(bare);
    w = timed(work);
  }
  if (!ok) return false;
  add(w, b);
  return true;
}

void Pairs::add(double work, double bare) {
  work_.push_back(work);
  bare_.push_back(bare);
}

void Pairs::reserve(int pairs) {
  work_.reserve(static_cast<size_t>(pairs));
  bare_.reserve(static_cast<size_t>(pairs));
}

std::vector<double> Pairs::ratios() const {
  std::vector<double> r;
  // A zero yardstick counts as ratio 0 instead of dividing by zero, and so also enters the median
  // and minimum.
  for (size_t i = 0; i < work_.size(); i++) r.push_back(bare_[i] > 0 ? work_[i] / bare_[i] : 0);
  return r;
}

double Pairs::median_ratio() const { return median(ratios()); }

double Pairs::min_ratio() const {
  std::vector<double> r = ratios();
  return r.empty() ? 0 : *std::min_element(r.begin(), r.end());
}

double Pairs::max_ratio() const {
  std::vector<double> r = ratios();
  return r.empty() ? 0 : *std::max_element(r.begin(), r.end());
}

double Pairs::median_difference() const {
  std::vector<double> d;
  for (size_t i = 0; i < work_.size(); i++) d.push_back(work_[i] - bare_[i]);
  return median(d);
}

}  // namespace bench
