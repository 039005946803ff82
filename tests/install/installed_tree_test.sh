#!/usr/bin/env bash
# An installed tree needs nothing of the clone:
#   installed_tree_test.sh BUILD_DIR SOURCE_DIR
# `cmake --install` into a temporary prefix, the tree then moved to another
# folder (so no path of the install step can have been compiled in), and kx71
# started by its bare name from PATH in a copy of the demo cell. The doCheck
# must be answered on the installed ONNX Runtime (the engine line names the
# library it loaded), and the process must map no file of the source or the
# build tree. The same for the Python package folder, copied elsewhere and
# run as `python3 -m KX71`. Exit 77 (skipped) without ONNX Runtime.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
ort_name=libonnxruntime.so.1
[ -e "$source/.deps/onnxruntime" ] || { echo "no ONNX Runtime in $source/.deps: nothing to install"; exit 77; }

tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/server.log" ] && sed 's/^/  server: /' "$tmp/server.log" >&2; exit 1; }
# No mapped file of the clone or the build may appear in /proc/PID/maps.
no_tree_mapped() {
  local maps=$1 what=$2
  if grep -F -e "$source/" -e "$build/" "$maps" >/dev/null; then
    grep -F -e "$source/" -e "$build/" "$maps" | awk '{print "  " $NF}' | sort -u >&2
    fail "$what maps files of the build or source tree (above)"
  fi
}

cmake --install "$build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/moved"
prefix=$tmp/moved
for f in bin/kx71 bin/kx71-client "lib/kx71/$ort_name" share/kx71/kx71.toml share/doc/kx71/LICENSE \
         share/doc/kx71/THIRD-PARTY-NOTICES share/doc/kx71/copyright share/man/man1/kx71.1 share/man/man1/kx71-client.1; do
  [ -f "$prefix/$f" ] || fail "the install lacks $f"
done

cp -r "$source/examples/demo" "$tmp/cell"
rm -f "$tmp/cell/images/checked.jpg"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$tmp/cell" && exec env -u KX71_ONNXRUNTIME PATH="$prefix/bin:/usr/bin:/bin" \
   kx71 --host 127.0.0.1 --port "$port" --image images/20250827_165832.jpg --result images/checked.jpg) \
   > "$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q "正在监听" "$tmp/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || fail "kx71 stopped at its start"
  sleep 0.1
done
grep -q "正在监听" "$tmp/server.log" || fail "kx71 did not start listening"
reply=$(env -u KX71_ONNXRUNTIME "$prefix/bin/kx71-client" --port "$port" --wait 120 doCheck) || fail "kx71-client: $reply"
grep -q "<- 已检测" <<<"$reply" || fail "no 已检测 reply: $reply"
[ -f "$tmp/cell/images/checked.jpg" ] || fail "no result image"
grep -q "inference engine: ONNX Runtime .* from $prefix/lib/kx71/$ort_name " "$tmp/server.log" ||
  fail "the check did not run on the installed ONNX Runtime"
cp "/proc/$server_pid/maps" "$tmp/server.maps"
no_tree_mapped "$tmp/server.maps" kx71
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
echo "installed kx71: doCheck answered on $prefix/lib/kx71/$ort_name"

# The Python package folder as pip installs it, somewhere else.
[ -d "$build/python/KX71" ] || { echo "no Python module in this build: skipped that part"; exit 0; }
mkdir "$tmp/site"
cp -r "$build/python/KX71" "$tmp/site/KX71"
for f in "$ort_name" LICENSE THIRD-PARTY-NOTICES; do
  [ -f "$tmp/site/KX71/$f" ] || fail "the Python package lacks $f"
done
(cd "$tmp/cell" && env -u KX71_ONNXRUNTIME PYTHONPATH="$tmp/site" python3 -c '
import runpy, shutil, sys
runpy.run_module("KX71", run_name="__main__")
shutil.copyfile("/proc/self/maps", sys.argv[1])' "$tmp/python.maps") > "$tmp/python.log" 2>&1 ||
  { cat "$tmp/python.log" >&2; fail "python3 -m KX71 failed"; }
grep -q "inference engine: ONNX Runtime .* from $tmp/site/KX71/$ort_name " "$tmp/python.log" ||
  { cat "$tmp/python.log" >&2; fail "the Python module did not run on its own ONNX Runtime"; }
grep -q "最终统计" "$tmp/python.log" || { cat "$tmp/python.log" >&2; fail "the stand-alone check did not finish"; }
no_tree_mapped "$tmp/python.maps" "python3 -m KX71"
echo "Python package: the stand-alone check ran on $tmp/site/KX71/$ort_name"
