/*
 * Test support for MQTT. Broker writes a mosquitto configuration into its folder, starts the
 * mosquitto program as a daemon and waits until its port accepts connections. It stops the broker
 * by sending TERM to the pid in the pid file. Subscriber connects through libmosquitto with its
 * own network thread and subscribes each time it connects. The callbacks append messages under a
 * mutex and notify a condition variable, and wait_for blocks on that until enough matching
 * messages have arrived.
 */
#include "mqtt/broker.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real MQTT connect is attempted, so this succeeds only once the broker answers, not merely once
// the port is open.
bool port_accepts(int port) {
  mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
  const bool ok = mosquitto_connect(probe, "127.0.0.1", port, 5) == MOSQ_ERR_SUCCESS;
  if (ok) mosquitto_disconnect(probe);
  mosquitto_destroy(probe);
  return ok;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);
  }
  // /usr/sbin and /sbin are searched after every PATH folder, so a program outside PATH can still
  // be found there.
  folders.insert(folders.end(), {"/usr/sbin", "/sbin"});
  for (const std::string& folder : folders) {
    const fs::path candidate = fs::path(folder) / name;
    if (fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

int run_shell(const std::string& command) { return std::system(command.c_str()); }

Broker::Broker(fs::path folder, int port, std::string config) : folder_(std::move(folder)), port_(port) {
  mosquitto_lib_init();
  fs::create_directories(folder_ / "store");
  // The caller's configuration comes first, followed by the pid file, persistence and log lines
  // that stop and log depend on.
  std::ofstream(folder_ / "mosquitto.conf") << config << "\npid_file " << (folder_ / "mosquitto.pid").string()
                                            << "\npersistence true\npersistence_location "
                                            << (folder_ / "store").string() << "/\nlog_dest file "
                                            << (folder_ / "mosquitto.log").string()
                                            // As root the broker would become the user "mosquitto", who may not
                                            // write the test's folder; as anyone else this is ignored.
                                            << "\nuser root\n";
  start();
}

Broker::~Broker() {
  if (running_) stop();
}

void Broker::start() {
  const auto program = find_program("mosquitto");
  ASSERT_TRUE(program);
  // Its warning about running as root would only clutter the test's output.
  ASSERT_EQ(run_shell(program->string() + " -d -c " + (folder_ / "mosquitto.conf").string() + " 2>/dev/null"), 0)
      << log();
  running_ = true;
  // Polls up to 100 times at 50ms, about 5 seconds, before the final check fails the test with the
  // broker's log.
  for (int tries = 0; tries < 100 && !port_accepts(port_); ++tries) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(port_accepts(port_)) << log();
}

void Broker::stop() {
  const fs::path pid = folder_ / "mosquitto.pid";
  // Waits, again for up to about 5 seconds, for the broker to remove its pid file as it shuts
  // down.
  run_shell("kill -TERM $(cat " + pid.string() + ") 2>/dev/null");
  for (int tries = 0; tries < 100 && fs::exists(pid); ++tries) std::this_thread::sleep_for(50ms);
  running_ = false;
}

std::string Broker::log() const {
  std::ifstream in(folder_ / "mosquitto.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Subscriber::Subscriber(int port, std::string topic, std::string client_id, bool clean) : topic_(std::move(topic)) {
  mosquitto_lib_init();
  // An empty client_id passes nullptr to libmosquitto in place of an id. `this` is passed so the
  // static callbacks can reach this Subscriber.
  client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean, this);
  mosquitto_connect_callback_set(client_, &Subscriber::on_connect);
  mosquitto_message_callback_set(client_, &Subscriber::on_message);
  // Reconnection is retried every second, with no growing delay.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  EXPECT_EQ(mosquitto_connect(client_, "127.0.0.1", port, 5), MOSQ_ERR_SUCCESS);
  // The network loop runs on its own thread, so the callbacks run there and not on the test's
  // thread.
  mosquitto_loop_start(client_);
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void Subscriber::on_connect(mosquitto* client, void* self, int code) {
  // Subscribing on every successful connect renews the subscription after a reconnect, at QoS 1.
  if (code == 0) mosquitto_subscribe(client, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
}

void Subscriber::on_message(mosquitto*, void* self_ptr, const mosquitto_message* message) {
  auto* self = static_cast<Subscriber*>(self_ptr);
  std::lock_guard lock(self->mutex_);
  self->messages_.push_back(Message{.topic = message->topic,
                                    .payload = std::string(static_cast<const char*>(message->payload),
                                                           static_cast<std::size_t>(message->payloadlen)),
                                    .retained = message->retain});
  self->arrived_.notify_all();
}

std::vector<Message> Subscriber::wait_for(const std::function<bool(const Message&)>& match, std::size_t count,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::vector<Message> found;
  // Each wake-up rescans every message received so far. On timeout, whatever matched is returned,
  // even if it is fewer than `count`.
  arrived_.wait_for(lock, timeout, [&] {
    found.clear();
    for (const Message& m : messages_) {
      if (match(m)) found.push_back(m);
    }
    return found.size() >= count;
  });
  return found;
}

std::vector<Message> Subscriber::messages() const {
  std::lock_guard lock(mutex_);
  // A copy is returned under the lock, so callers never see the vector while the network thread is
  // appending to it.
  return messages_;
}

}  // namespace kx71::testing
