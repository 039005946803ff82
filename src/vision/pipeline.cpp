// VisionProcessor's pipeline entry and pixel-to-robot conversion.
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "detector/npy.h"
#include "vision/vision_processor.h"

namespace kx71 {

// 执行完整的视觉处理流程并返回格式化后的坐标字符串。
std::string VisionProcessor::run_full_pipeline(const std::string& image_path) {
  const std::optional<CheckResult> check = _check_image(image_path);
  if (!check) {
    say("图像初步检测失败！");
    return "";
  }
  return reply_text(_find_optimal_grinding_plan(*check));
}

// 使用仿射矩阵将像素坐标转换为机器人坐标。
std::vector<double> VisionProcessor::_pixel_to_robot(const std::vector<double>& pixel_coord) const {
  if (pixel_coord.size() < 2) {
    throw std::invalid_argument("pixel position needs two values (x, y), got " +
                                std::to_string(pixel_coord.size()));
  }
  // The matrix file may hold any shape; only rows of three multiply (x, y, 1).
  if (affine_matrix_shape.size() != 2 || affine_matrix_shape[1] != 3) {
    throw std::invalid_argument("affine matrix of shape " + shape_text(affine_matrix_shape) +
                                " cannot convert a pixel position: it needs 2-D with 3 columns");
  }
  const double p[3] = {pixel_coord[0], pixel_coord[1], 1.0};
  std::vector<double> robot(static_cast<std::size_t>(affine_matrix.rows));
  for (int r = 0; r < affine_matrix.rows; ++r) {
    const double* m = affine_matrix.ptr<double>(r);
    robot[std::size_t(r)] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
  }
  return robot;
}

}  // namespace kx71
