#include "detector/detector_post.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detector/parallel_loop.h"

namespace kx71::detail {
namespace {

// `v` limited to [lo, hi], NaN taken as `lo`: std::clamp passes NaN through,
// and a NaN or out-of-range value must never reach a float -> int conversion.
template <typename T>
T clamp_finite(T v, T lo, T hi) {
  return std::isnan(v) ? lo : std::clamp(v, lo, hi);
}

}  // namespace

void blob_from_image(const cv::Mat& bgr, cv::Mat& blob) {
  CV_Assert(bgr.type() == CV_8UC3);
  const int shape[] = {1, 3, bgr.rows, bgr.cols};
  blob.create(4, shape, CV_32F);
  // A table of the 256 scaled values: the same single float product OpenCV's
  // scaling does, and no per-pixel multiply.
  float scaled[256];
  const float scale = static_cast<float>(1.0 / 255.0);
  for (int v = 0; v < 256; ++v) scaled[v] = static_cast<float>(v) * scale;
  const std::size_t plane = static_cast<std::size_t>(bgr.rows) * static_cast<std::size_t>(bgr.cols);
  float* r = blob.ptr<float>();
  float* g = r + plane;
  float* b = g + plane;
  for (int y = 0; y < bgr.rows; ++y) {
    const uchar* px = bgr.ptr<uchar>(y);
    for (int x = 0; x < bgr.cols; ++x, px += 3) {
      *b++ = scaled[px[0]];
      *g++ = scaled[px[1]];
      *r++ = scaled[px[2]];
    }
  }
}

Letterbox letterbox(const cv::Mat& bgr, cv::Size input, cv::Mat& out) {
  Letterbox lb;
  lb.image = bgr.size();
  lb.scale = std::min(static_cast<double>(input.height) / bgr.rows,
                      static_cast<double>(input.width) / bgr.cols);
  // Round half to even, as the exporter's own preprocessing does.
  const int new_w = std::max(1, static_cast<int>(std::nearbyint(bgr.cols * lb.scale)));
  const int new_h = std::max(1, static_cast<int>(std::nearbyint(bgr.rows * lb.scale)));
  const double dw = (input.width - new_w) / 2.0;
  const double dh = (input.height - new_h) / 2.0;
  lb.pad_x = static_cast<int>(std::nearbyint(dw - 0.1));
  lb.pad_y = static_cast<int>(std::nearbyint(dh - 0.1));
  lb.content = cv::Size(new_w, new_h);

  out.create(input, CV_8UC3);
  cv::Mat inner = out(cv::Rect(lb.pad_x, lb.pad_y, new_w, new_h));
  if (new_w == bgr.cols && new_h == bgr.rows) {
    bgr.copyTo(inner);
  } else {
    cv::resize(bgr, inner, inner.size(), 0, 0, cv::INTER_LINEAR);
  }
  // Paint only the borders, not the whole buffer.
  const cv::Scalar grey(114, 114, 114);
  if (lb.pad_y > 0) out.rowRange(0, lb.pad_y).setTo(grey);
  if (lb.pad_y + new_h < input.height) out.rowRange(lb.pad_y + new_h, input.height).setTo(grey);
  if (lb.pad_x > 0) out(cv::Rect(0, lb.pad_y, lb.pad_x, new_h)).setTo(grey);
  if (lb.pad_x + new_w < input.width)
    out(cv::Rect(lb.pad_x + new_w, lb.pad_y, input.width - lb.pad_x - new_w, new_h)).setTo(grey);
  return lb;
}

std::vector<Candidate> decode_candidates(const cv::Mat& head, int num_classes, float conf) {
  if (head.dims != 2 || head.type() != CV_32F || head.rows < 4 + num_classes || num_classes < 1)
    throw std::invalid_argument("head output must be CV_32F with at least " +
                                std::to_string(4 + num_classes) + " rows, got " +
                                std::to_string(head.rows));
  const int n = head.cols;
  // Best class per anchor, walking rows so memory is read in order.
  std::vector<float> best(static_cast<std::size_t>(n), -std::numeric_limits<float>::infinity());
  std::vector<int> best_class(static_cast<std::size_t>(n), 0);
  for (int c = 0; c < num_classes; ++c) {
    const float* row = head.ptr<float>(4 + c);
    for (int a = 0; a < n; ++a) {
      if (row[a] > best[static_cast<std::size_t>(a)]) {
        best[static_cast<std::size_t>(a)] = row[a];
        best_class[static_cast<std::size_t>(a)] = c;
      }
    }
  }
  const float* cx = head.ptr<float>(0);
  const float* cy = head.ptr<float>(1);
  const float* w = head.ptr<float>(2);
  const float* h = head.ptr<float>(3);
  std::vector<Candidate> out;
  for (int a = 0; a < n; ++a) {
    const float s = best[static_cast<std::size_t>(a)];
    if (!(s >= conf)) continue;  // also drops NaN scores
    Candidate c;
    c.x1 = cx[a] - w[a] / 2;
    c.y1 = cy[a] - h[a] / 2;
    c.x2 = cx[a] + w[a] / 2;
    c.y2 = cy[a] + h[a] / 2;
    // A box the network did not give in numbers (NaN, or infinite after
    // the corners were computed) is no detection.
    if (!std::isfinite(c.x1) || !std::isfinite(c.y1) || !std::isfinite(c.x2) || !std::isfinite(c.y2)) continue;
    c.score = s;
    c.class_id = best_class[static_cast<std::size_t>(a)];
    c.anchor = a;
    out.push_back(c);
  }
  return out;
}

float iou(const Candidate& a, const Candidate& b) {
  const float iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (iw <= 0 || ih <= 0) return 0.0f;
  const float inter = iw * ih;
  const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

std::vector<Candidate> class_aware_nms(std::vector<Candidate> candidates, float iou_threshold,
                                       int max_det) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> kept;
  if (max_det <= 0) return kept;
  for (const Candidate& c : candidates) {
    bool suppressed = false;
    for (const Candidate& k : kept) {
      if (k.class_id == c.class_id && iou(k, c) >= iou_threshold) {
        suppressed = true;
        break;
      }
    }
    if (suppressed) continue;
    kept.push_back(c);
    if (static_cast<int>(kept.size()) >= max_det) break;
  }
  return kept;
}

DetectionBox to_image_box(const Candidate& c, const Letterbox& lb) {
  const auto pad_x = static_cast<float>(lb.pad_x), pad_y = static_cast<float>(lb.pad_y);
  const auto map_x = [&](float x) {
    return clamp_finite(static_cast<float>((x - pad_x) / lb.scale), 0.0f,
                        static_cast<float>(lb.image.width));
  };
  const auto map_y = [&](float y) {
    return clamp_finite(static_cast<float>((y - pad_y) / lb.scale), 0.0f,
                        static_cast<float>(lb.image.height));
  };
  return DetectionBox{.x1 = map_x(c.x1),
                      .y1 = map_y(c.y1),
                      .x2 = map_x(c.x2),
                      .y2 = map_y(c.y2),
                      .score = c.score,
                      .class_id = c.class_id};
}

cv::Mat instance_mask(const float* coefficients, std::size_t stride, const cv::Mat& protos,
                      const Candidate& box, const Letterbox& lb, cv::Size input, cv::Rect roi) {
  if (protos.dims != 4 || protos.type() != CV_32F)
    throw std::invalid_argument("prototypes must be a 4-D CV_32F blob");
  const int nk = protos.size[1];
  const int ph = protos.size[2];
  const int pw = protos.size[3];
  if (roi.empty()) return cv::Mat();
  const double sx = static_cast<double>(pw) / input.width;   // input -> prototype scale
  const double sy = static_cast<double>(ph) / input.height;

  // Prototype cells of the crop: index c with x1 <= c < x2 (box at prototype
  // resolution), and rows likewise. The box comes from the network: limited
  // to the prototype map before the cell indices are taken.
  const double bx1 = clamp_finite(box.x1 * sx, 0.0, double(pw)), bx2 = clamp_finite(box.x2 * sx, 0.0, double(pw));
  const double by1 = clamp_finite(box.y1 * sy, 0.0, double(ph)), by2 = clamp_finite(box.y2 * sy, 0.0, double(ph));

  // Image pixel u samples the prototype map at ((u + .5) k + pad) s - .5,
  // k being the ratio of the resized content to the image (half-pixel
  // centres, as a bilinear resize does): the same place the padding-free part
  // of an input-sized mask would be resized from. The window holds every
  // cell that any pixel of roi reads.
  const double kx = static_cast<double>(lb.content.width) / lb.image.width;
  const double ky = static_cast<double>(lb.content.height) / lb.image.height;
  const double ax = kx * sx, ay = ky * sy;
  const double ox = (0.5 * kx + lb.pad_x) * sx - 0.5;
  const double oy = (0.5 * ky + lb.pad_y) * sy - 0.5;
  const double u0 = ax * roi.x + ox, u1 = ax * (roi.x + roi.width - 1) + ox;
  const double v0 = ay * roi.y + oy, v1 = ay * (roi.y + roi.height - 1) + oy;
  const int wx0 = std::clamp(static_cast<int>(std::floor(u0)), 0, pw - 1);
  const int wx1 = std::clamp(static_cast<int>(std::floor(u1)) + 1, 0, pw - 1);
  const int wy0 = std::clamp(static_cast<int>(std::floor(v0)), 0, ph - 1);
  const int wy1 = std::clamp(static_cast<int>(std::floor(v1)) + 1, 0, ph - 1);
  cv::Mat window = cv::Mat::zeros(wy1 - wy0 + 1, wx1 - wx0 + 1, CV_32F);

  const int cx0 = std::max(wx0, static_cast<int>(std::ceil(bx1)));
  const int cx1 = std::min(wx1 + 1, static_cast<int>(std::ceil(bx2)));  // exclusive
  const int cy0 = std::max(wy0, static_cast<int>(std::ceil(by1)));
  const int cy1 = std::min(wy1 + 1, static_cast<int>(std::ceil(by2)));
  if (cx0 < cx1 && cy0 < cy1) {
    const std::size_t plane = static_cast<std::size_t>(ph) * pw;
    const float* base = protos.ptr<float>();
    for (int k = 0; k < nk; ++k) {
      const float ck = coefficients[static_cast<std::size_t>(k) * stride];
      const float* p = base + static_cast<std::size_t>(k) * plane;
      for (int y = cy0; y < cy1; ++y) {
        float* acc = window.ptr<float>(y - wy0) + (cx0 - wx0);
        const float* src = p + static_cast<std::size_t>(y) * pw + cx0;
        for (int x = 0; x < cx1 - cx0; ++x) acc[x] += ck * src[x];
      }
    }
    for (int y = cy0; y < cy1; ++y) {
      float* acc = window.ptr<float>(y - wy0) + (cx0 - wx0);
      for (int x = 0; x < cx1 - cx0; ++x) acc[x] = 1.0f / (1.0f + std::exp(-acc[x]));
    }
  }

  // Bilinear sampling written out: the mapping is separable, and sampling in
  // full float precision keeps pixels whose value sits close to 0.5 on the
  // right side (warpAffine's 1/32-pixel weight table does not).
  const int ww = window.cols, wh = window.rows;
  std::vector<int> x0(static_cast<std::size_t>(roi.width)), x1(x0.size());
  std::vector<float> fx(x0.size());
  for (int j = 0; j < roi.width; ++j) {
    const double u = ax * (roi.x + j) + ox - wx0;
    const double f = std::floor(u);
    const auto k = static_cast<std::size_t>(j);
    x0[k] = std::clamp(static_cast<int>(f), 0, ww - 1);
    x1[k] = std::clamp(static_cast<int>(f) + 1, 0, ww - 1);
    fx[k] = static_cast<float>(u - f);
  }
  cv::Mat mask(roi.size(), CV_8UC1);
  for (int i = 0; i < roi.height; ++i) {
    const double v = ay * (roi.y + i) + oy - wy0;
    const double f = std::floor(v);
    const float fy = static_cast<float>(v - f);
    const float* r0 = window.ptr<float>(std::clamp(static_cast<int>(f), 0, wh - 1));
    const float* r1 = window.ptr<float>(std::clamp(static_cast<int>(f) + 1, 0, wh - 1));
    uchar* out = mask.ptr<uchar>(i);
    for (int j = 0; j < roi.width; ++j) {
      const auto k = static_cast<std::size_t>(j);
      const float top = r0[x0[k]] + (r0[x1[k]] - r0[x0[k]]) * fx[k];
      const float bottom = r1[x0[k]] + (r1[x1[k]] - r1[x0[k]]) * fx[k];
      out[j] = top + (bottom - top) * fy > 0.5f ? 255 : 0;
    }
  }
  return mask;
}

std::vector<Instance> to_instances(const std::vector<Candidate>& kept, const Letterbox& lb,
                                   const cv::Mat& head, int num_classes, const cv::Mat* protos,
                                   cv::Size input) {
  std::vector<Instance> out(kept.size());
  const cv::Rect image_rect(cv::Point(0, 0), lb.image);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Instance& inst = out[i];
    inst.box = to_image_box(kept[i], lb);
    if (!protos) continue;
    const int x1 = static_cast<int>(std::floor(inst.box.x1));
    const int y1 = static_cast<int>(std::floor(inst.box.y1));
    const int x2 = static_cast<int>(std::ceil(inst.box.x2));
    const int y2 = static_cast<int>(std::ceil(inst.box.y2));
    inst.mask_roi = cv::Rect(x1, y1, x2 - x1, y2 - y1) & image_rect;
  }
  if (!protos) return out;
  // Masks are independent of each other: build them in parallel.
  const std::size_t stride = head.step1();
  parallel_loop(0, static_cast<int>(kept.size()), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const float* coef = head.ptr<float>(4 + num_classes) + kept[k].anchor;
      out[k].mask = instance_mask(coef, stride, *protos, kept[k], lb, input, out[k].mask_roi);
    }
  });
  return out;
}

}  // namespace kx71::detail
