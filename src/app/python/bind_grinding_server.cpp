#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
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

#include "app/cell_recording.h"
#include "app/cli_support.h"
#include "app/python/bindings.h"
#include "app/python/conversions.h"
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

// The serving processor. A reload replaces it: the Python object keeps its
// own share of this one, so it stays usable (and keeps the models it had)
// for as long as Python holds it.
py::object serving_processor(kx71::GrindingServer& server) {
  const std::shared_ptr<kx71::VisionProcessor> serving = server.processor();
  py::object result = py::cast(serving.get(), py::return_value_policy::reference);
  py::capsule share(new std::shared_ptr<kx71::VisionProcessor>(serving),
                    [](void* p) { delete static_cast<std::shared_ptr<kx71::VisionProcessor>*>(p); });
  py::detail::keep_alive_impl(result, share);
  return result;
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

// The journal and view a host turned on for a server. Like a started server,
// they are never destroyed: the server's detached threads call into them to
// the process's end. The view reads the server through a weak pointer, so a
// server that is never started may still go.
std::optional<int> enable_recording(const std::shared_ptr<kx71::GrindingServer>& server,
                                    std::optional<std::filesystem::path> journal, py::handle keep_value,
                                    py::handle max_bytes_value, std::optional<std::string> http) {
  const std::size_t keep = positive_bound_from(keep_value, "keep", kMostJournalBound);
  const std::uint64_t max_bytes = positive_bound_from(max_bytes_value, "max_bytes", kMostJournalBound);
  {
    std::lock_guard lock(g_started_mutex);
    for (const auto& started : *g_started) {
      if (started == server) throw std::runtime_error("enable_recording() must come before start()");
    }
  }
  if (http) kx71::check_listen_address(*http);  // ValueError for a bad address
  if (!journal && !http) return std::nullopt;
  const std::weak_ptr<kx71::GrindingServer> weak = server;
  kx71::CellRecording* recording = nullptr;
  {
    py::gil_scoped_release release;  // opening prints through the host
    recording = new kx71::CellRecording(
        kx71::RecordingOptions{.journal = std::move(journal), .journal_keep = keep, .journal_max_bytes = max_bytes,
                               .http = std::move(http)},
        [weak] {
          const std::shared_ptr<kx71::GrindingServer> s = weak.lock();
          return s ? s->cell_snapshot() : kx71::CellSnapshot{};
        },
        "", "KX71");
  }
  server->set_cell_events(recording);
  return recording->view_port();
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

  // A host name is resolved to its first IPv4 address as kx71 --host does
  // (ValueError naming the host when it cannot be); the listener takes dotted text.
  // Its processor starts from the plan settings new processors start from
  // (a loaded configuration file's).
  server.def(py::init([](const std::string& host_name, int port, double keepalive_interval,
                         double identification_timeout, double send_timeout) {
               const kx71::CellSettings settings = new_processor_settings();
               py::gil_scoped_release release;
               std::string host = kx71::resolve_ipv4_or_throw(host_name);
               return std::make_shared<kx71::GrindingServer>(std::move(host), port, keepalive_interval,
                                                             identification_timeout, send_timeout, settings);
             }),
             py::arg("host") = "0.0.0.0", py::arg("port") = 1000, py::arg("keepalive_interval") = 30,
             py::arg("identification_timeout") = kx71::GrindingServer::kIdentificationTimeoutS,
             py::arg("send_timeout") = kx71::GrindingServer::kSendTimeoutS);
  // The server's threads read these while the host may assign them; each
  // read and write is of one whole value (see GrindingServer).
  server.def_property(
      "HOST", [](const kx71::GrindingServer& s) { return s.HOST.load(); },
      [](kx71::GrindingServer& s, const std::string& v) {
        py::gil_scoped_release release;  // a name may take the resolver a while
        s.HOST = kx71::resolve_ipv4_or_throw(v);
      });
  server.def_property(
      "PORT", [](const kx71::GrindingServer& s) { return s.PORT.load(); },
      [](kx71::GrindingServer& s, int v) { s.PORT = v; });
  server.def_property(
      "KEEPALIVE_INTERVAL", [](const kx71::GrindingServer& s) { return s.KEEPALIVE_INTERVAL.load(); },
      [](kx71::GrindingServer& s, double v) {
        s.KEEPALIVE_INTERVAL = kx71::GrindingServer::check_keepalive_interval(v);  // ValueError otherwise
      });
  server.def_property(
      "IDENTIFICATION_TIMEOUT", [](const kx71::GrindingServer& s) { return s.IDENTIFICATION_TIMEOUT.load(); },
      [](kx71::GrindingServer& s, double v) {
        s.IDENTIFICATION_TIMEOUT = kx71::GrindingServer::check_timeout("identification_timeout", v);
      });
  server.def_property(
      "SEND_TIMEOUT", [](const kx71::GrindingServer& s) { return s.SEND_TIMEOUT.load(); },
      [](kx71::GrindingServer& s, double v) { s.SEND_TIMEOUT = kx71::GrindingServer::check_timeout("send_timeout", v); });
  server.def_property(
      "IMAGE_PATH_TO_CHECK", [](const kx71::GrindingServer& s) { return s.IMAGE_PATH_TO_CHECK.load(); },
      [](kx71::GrindingServer& s, std::string v) { s.IMAGE_PATH_TO_CHECK = std::move(v); });
  server.def_property_readonly("connection_pool", &connection_pool_snapshot);
  server.def_property_readonly("pool_lock", [](std::shared_ptr<kx71::GrindingServer> s) {
    return PoolLock(std::move(s));
  });
  server.def_property_readonly("vision_processor", &serving_processor);
  server.def("start", &start_forever, "启动服务器。");
  server.def(
      "reload",
      [](kx71::GrindingServer& s) {
        py::gil_scoped_release release;
        return s.reload_processor(s.processor()->settings(), {});
      },
      "reload() -> bool\n"
      "\n"
      "Loads bestlo.pt, best.pt and affine_matrix.npy again beside the serving processor and,\n"
      "once they loaded completely, serves the next check with them; a check in progress\n"
      "finishes on the old ones. The master's thresholds and RESULT_IMAGE_PATH carry over;\n"
      "connections stay. A load that fails prints why, keeps the old processor and returns False.");
  server.def("enable_recording", &enable_recording, py::arg("journal") = py::none(), py::arg("keep") = 1000,
             py::arg("max_bytes") = std::uint64_t{4} << 30, py::arg("http") = py::none(),
             "enable_recording(journal=None, keep=1000, max_bytes=4 GiB, http=None) -> int | None\n"
             "\n"
             "Before start(): records every doCheck in the journal folder `journal` (the newest\n"
             "`keep` checks within `max_bytes`) and, with http=\"ADDR:PORT\", serves the read-only\n"
             "operator page there (port 0: any free port). Returns the page's port, or None.\n"
             "A folder or address that cannot be had costs one line on sys.stderr and the\n"
             "server runs without it. Stays on for the life of the process.");
}

}  // namespace kx71::python
