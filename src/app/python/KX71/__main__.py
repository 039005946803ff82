# python3 -m KX71: the stand-alone run. One timed check of the test
# photograph with models and matrix from the working directory; the server is
# not started. t_total_start, t_total_end and processor stay behind, both here
# and on the KX71 module.
import time

import KX71

try:
    t_total_start = KX71.t_total_start = time.time()
    processor = KX71.processor = KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
    processor.run_full_pipeline("./images/20250827_165832.jpg")
    t_total_end = KX71.t_total_end = time.time()
    print("=" * 50)
    print(f"$$$ [最终统计] 整张图片处理总耗时: {t_total_end - t_total_start:.4f} 秒 $$$")
except Exception as e:
    print(f"程序启动或执行失败: {e}")
