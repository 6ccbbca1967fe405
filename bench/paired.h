// Paired timing for the benchmarks: a piece of work and its yardstick run one right after the
// other, in alternating order, so that a change in the machine's load between runs touches
// both sides of a pair alike; a figure is the median of the pair ratios, not a ratio of means.
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <functional>
#include <vector>

namespace bench {

// Median of the values (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// Seconds of the steady clock spent in `work`.
double seconds_of(const std::function<void()> &work);

class Pairs {
 public:
  // Times `work` and `bare` once each, `work` first when the number of pairs so far is even.
  // False, with nothing recorded, when either reports a failure.
  bool run(const std::function<bool()> &work, const std::function<bool()> &bare);
  // Records one pair measured elsewhere (seconds, or any unit both share).
  void add(double work, double bare);
  // Room for `pairs` records, so that recording allocates nothing.
  void reserve(int pairs);

  int count() const { return static_cast<int>(work_.size()); }
  double last_work() const { return work_.empty() ? 0 : work_.back(); }
  double median_work() const { return median(work_); }
  double median_bare() const { return median(bare_); }
  double median_ratio() const;  // of work / bare
  double min_ratio() const;
  double max_ratio() const;
  double median_difference() const;  // of work - bare

 private:
  std::vector<double> ratios() const;
  std::vector<double> work_, bare_;
};

}  // namespace bench

#endif  // BENCH_PAIRED_H
