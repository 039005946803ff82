#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/python/bindings.h"
#include "app/python/host_hooks.h"
#include "server/grinding_server.h"
#include "server/socket.h"

namespace kx71::python {
namespace {

// Started servers are never destroyed: their detached threads use them until
// the process ends, whatever becomes of the Python object.
std::mutex g_started_mutex;
std::vector<std::shared_ptr<kx71::GrindingServer>>* g_started =
    new std::vector<std::shared_ptr<kx71::GrindingServer>>;  // guarded by g_started_mutex

// Which thread holds each server's pool_lock through Python (read and
// written under the GIL). A std::mutex may only be unlocked by its owner.
std::map<const kx71::GrindingServer*, std::thread::id> g_pool_lock_owners;

// The server's pool_lock as Python sees it: acquire/release and a context
// manager. Not re-entrant; only the thread that acquired it may release it.
class PoolLock {
 public:
  explicit PoolLock(std::shared_ptr<kx71::GrindingServer> server) : server_(std::move(server)) {}

  bool acquire(bool blocking) {
    const auto owner = g_pool_lock_owners.find(server_.get());
    if (owner != g_pool_lock_owners.end() && owner->second == std::this_thread::get_id()) {
      throw std::runtime_error("pool_lock is not re-entrant and already held by this thread");
    }
    bool locked = false;
    {
      py::gil_scoped_release release;
      if (blocking) {
        server_->pool_lock.lock();
        locked = true;
      } else {
        locked = server_->pool_lock.try_lock();
      }
    }
    if (locked) g_pool_lock_owners[server_.get()] = std::this_thread::get_id();
    return locked;
  }

  void release() {
    const auto owner = g_pool_lock_owners.find(server_.get());
    if (owner == g_pool_lock_owners.end() || owner->second != std::this_thread::get_id()) {
      throw std::runtime_error("pool_lock released by a thread that does not hold it");
    }
    g_pool_lock_owners.erase(owner);
    server_->pool_lock.unlock();
  }

 private:
  std::shared_ptr<kx71::GrindingServer> server_;
};

py::dict connection_pool_snapshot(kx71::GrindingServer& server) {
  std::map<std::string, std::optional<kx71::SlotEntry>> copy;
  {
    py::gil_scoped_release release;
    std::lock_guard lock(server.pool_lock);
    copy = server.connection_pool;
  }
  py::dict out;
  for (const auto& [slot, entry] : copy) {
    if (entry) {
      out[py::str(slot)] = py::make_tuple(py::cast(entry->client_sock),
                                          py::make_tuple(entry->addr.ip, entry->addr.port));
    } else {
      out[py::str(slot)] = py::none();
    }
  }
  return out;
}

void start_forever(const std::shared_ptr<kx71::GrindingServer>& server) {
  {
    std::lock_guard lock(g_started_mutex);
    g_started->push_back(server);
  }
  try {
    py::gil_scoped_release release;
    server->start();
  } catch (HostInterrupt& interrupt) {
    throw interrupt.error;  // the GIL is back: hand the host its own exception
  }
}

}  // namespace

void bind_grinding_server(py::module_& m) {
  py::class_<kx71::GrindingServer, std::shared_ptr<kx71::GrindingServer>> server(
      m, "GrindingServer",
      "打磨服务器类\n"
      "\n"
      "负责处理网络连接、客户端管理和多线程。\n"
      "它会持有一个VisionProcessor实例，用于在接收到指令时处理图像。");

  // A connection in a slot of connection_pool; close() shuts it down.
  py::class_<kx71::Socket, std::shared_ptr<kx71::Socket>>(server, "Connection")
      .def("close", [](kx71::Socket& s) { s.close(); })
      .def("__eq__", [](const std::shared_ptr<kx71::Socket>& a, const std::shared_ptr<kx71::Socket>& b) {
        return a == b;
      })
      .def("__hash__", [](const std::shared_ptr<kx71::Socket>& a) {
        return std::hash<const void*>()(a.get());
      });
  py::class_<PoolLock>(server, "PoolLock")
      .def("acquire", &PoolLock::acquire, py::arg("blocking") = true)
      .def("release", &PoolLock::release)
      .def("__enter__", [](PoolLock& l) { return l.acquire(true); })
      .def("__exit__", [](PoolLock& l, py::args) { l.release(); });

  server.def(py::init([](std::string host, int port, double keepalive_interval) {
               py::gil_scoped_release release;
               return std::make_shared<kx71::GrindingServer>(std::move(host), port, keepalive_interval);
             }),
             py::arg("host") = "0.0.0.0", py::arg("port") = 1000, py::arg("keepalive_interval") = 30);
  // The server's threads read these while the host may assign them; each
  // read and write is of one whole value (see GrindingServer).
  server.def_property(
      "HOST", [](const kx71::GrindingServer& s) { return s.HOST.load(); },
      [](kx71::GrindingServer& s, std::string v) { s.HOST = std::move(v); });
  server.def_property(
      "PORT", [](const kx71::GrindingServer& s) { return s.PORT.load(); },
      [](kx71::GrindingServer& s, int v) { s.PORT = v; });
  server.def_property(
      "KEEPALIVE_INTERVAL", [](const kx71::GrindingServer& s) { return s.KEEPALIVE_INTERVAL.load(); },
      [](kx71::GrindingServer& s, double v) {
        s.KEEPALIVE_INTERVAL = kx71::GrindingServer::check_keepalive_interval(v);  // ValueError otherwise
      });
  server.def_property(
      "IMAGE_PATH_TO_CHECK", [](const kx71::GrindingServer& s) { return s.IMAGE_PATH_TO_CHECK.load(); },
      [](kx71::GrindingServer& s, std::string v) { s.IMAGE_PATH_TO_CHECK = std::move(v); });
  server.def_property_readonly("connection_pool", &connection_pool_snapshot);
  server.def_property_readonly("pool_lock", [](std::shared_ptr<kx71::GrindingServer> s) {
    return PoolLock(std::move(s));
  });
  server.def_property_readonly(
      "vision_processor", [](kx71::GrindingServer& s) { return s.vision_processor.get(); },
      py::return_value_policy::reference_internal);
  server.def("start", &start_forever, "启动服务器。");
}

}  // namespace kx71::python
