# Builds the native part of the KX71 Python module with the project's own
# CMake build (target kx71_python) and packages it with the pure-Python files.
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
ONNXRUNTIME = "libonnxruntime.so.1"
# Besides _kx71: files the CMake build puts in the package folder. Without
# ONNX Runtime installed (scripts/install-deps) the module runs on OpenCV DNN.
SHIPPED = (ONNXRUNTIME, "LICENSE", "THIRD-PARTY-NOTICES")


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        # pip shows a build's own lines only with -v (or when it fails).
        print(f"KX71: building the native module with CMake in {build_dir} "
              f"(the first build takes several minutes)", file=sys.stderr, flush=True)
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
            "-DKX71_BUILD_TESTS=OFF", "-DKX71_BUILD_BENCH=OFF", f"-DPYTHON_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "kx71_python", "-j", jobs])
        package = build_dir / "python" / "KX71"
        native = package / pathlib.Path(self.get_ext_filename("_kx71")).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(native, target)
        # The package's own ONNX Runtime (the module looks beside itself
        # first, so an installed package never needs the clone) and the
        # licences of what it carries.
        for name in SHIPPED:
            if (package / name).is_file():
                shutil.copyfile(package / name, target.parent / name)
            elif name != ONNXRUNTIME:
                raise RuntimeError(f"KX71: the CMake build made no {package / name}")


setup(
    packages=["KX71"],
    package_dir={"KX71": "src/app/python/KX71"},
    ext_modules=[Extension("KX71._kx71", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
