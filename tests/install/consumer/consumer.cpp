// Analyses one second of a 150 Hz pulse train through the installed face and
// resynthesises it; prints the frame count, the voiced frames and the output
// length, and exits 1 on any failure.
#include <trivox/trivox.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
  constexpr int kRate = 16000;
  constexpr int kPeriod = kRate / 150;
  std::vector<double> x(kRate, 0.0);
  for (size_t i = 0; i < x.size(); i += kPeriod) x[i] = 0.5;

  trivox::Result<trivox::Features> features =
      trivox::Analyze(x, kRate, trivox::AnalysisSettings{}, trivox::Source::kExcitation);
  if (!features.ok()) {
    std::fprintf(stderr, "%s\n", features.error().message.c_str());
    return 1;
  }
  int voiced = 0;
  for (double f : features.value().f0) voiced += f > 0.0;
  trivox::Result<std::vector<double>> y =
      trivox::Synthesize(features.value(), trivox::Road::kExcitation);
  if (!y.ok()) {
    std::fprintf(stderr, "%s\n", y.error().message.c_str());
    return 1;
  }
  std::printf("%lld %d %zu\n", static_cast<long long>(features.value().frame_count()), voiced,
              y.value().size());
  return 0;
}
