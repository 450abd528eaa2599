/*
 * Resizes interleaved 8-bit images with a Lanczos filter and works out target sizes that keep the
 * aspect ratio. The filter is separable, so resize_lanczos3 runs a horizontal pass and then a
 * vertical one, each driven by a table of taps computed once per axis. The values between the
 * passes stay as unrounded floats, and rounding to bytes happens once at the end.
 */
#include "quillo/images/resize.hpp"

#include <algorithm>
#include <cmath>

namespace quillo::images {
namespace {

double sinc(double x) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (x == 0.0) return 1.0;
  double a = x * M_PI;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// The source positions feeding one output coordinate: weights[k] applies to start + k.
struct Tap {
  uint32_t start;
  std::vector<float> weights;
};

// Weights for each output coordinate; pixel centres at +0.5, support widened when shrinking.
std::vector<Tap> taps(uint32_t src, uint32_t dst) {
  std::vector<Tap> out(dst);
  double ratio = double(src) / double(dst);
  double scale = std::max(1.0, ratio);
  double support = 3.0 * scale;
  for (uint32_t i = 0; i < dst; ++i) {
    // Halving 100 to 50 gives ratio 2 and support 6. Output 10 has its centre at 21 and reads 15
    // to 26; output 0 has its centre at 1, and its range is cut to 0 to 6.
    double center = (i + 0.5) * ratio;
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
    int64_t right = std::min<int64_t>(src, static_cast<int64_t>(std::ceil(center + support)));
    std::vector<double> w;
    double sum = 0;
    for (int64_t j = left; j < right; ++j) {
      double v = lanczos3((double(j) + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    out[i].start = static_cast<uint32_t>(left);
    out[i].weights.resize(w.size());
    // Dividing by the sum makes the weights add up to 1, so flat areas keep their value even where
    // the edge cuts the filter short.
    for (size_t k = 0; k < w.size(); ++k) out[i].weights[k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return out;
}

}  // namespace

// The tighter limit sets the ratio for both sides: 4000x3000 within 2000x2000 gives 2000x1500. A
// ratio above 1 enlarges, and a side that rounds to 0 becomes 1.
void fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height, uint32_t* ow, uint32_t* oh) {
  double ratio = std::min(double(max_width) / width, double(max_height) / height);
  *ow = std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(width * ratio)));
  *oh = std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(height * ratio)));
}

std::vector<uint8_t> resize_lanczos3(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, int c, uint32_t dw,
                                     uint32_t dh) {
  // Horizontal pass into floats, then vertical pass to bytes.
  auto tx = taps(w, dw);
  // Already at the target width but still at the source height, since the vertical pass has yet to
  // run.
  std::vector<float> mid(uint64_t(dw) * h * c);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = src.data() + uint64_t(y) * w * c;
    float* out = mid.data() + uint64_t(y) * dw * c;
    for (uint32_t x = 0; x < dw; ++x) {
      const Tap& t = tx[x];
      for (int ch = 0; ch < c; ++ch) {
        float acc = 0;
        for (size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * row[(t.start + k) * c + ch];
        out[uint64_t(x) * c + ch] = acc;
      }
    }
  }
  auto ty = taps(h, dh);
  std::vector<uint8_t> dst(uint64_t(dw) * dh * c);
  std::vector<float> acc(uint64_t(dw) * c);
  for (uint32_t y = 0; y < dh; ++y) {
    const Tap& t = ty[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    // Whole rows are added up one tap at a time, which reads mid in memory order.
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float* row = mid.data() + uint64_t(t.start + k) * dw * c;
      float wk = t.weights[k];
      for (uint64_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    uint8_t* out = dst.data() + uint64_t(y) * dw * c;
    // The filter has negative lobes, so sums can overshoot near sharp edges: -3.2 becomes 0 and
    // 258.6 becomes 255.
    for (uint64_t i = 0; i < acc.size(); ++i) out[i] = static_cast<uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  return dst;
}

}  // namespace quillo::images
