// Test support: a real MQTT broker (mosquitto) on a free loopback port, its
// configuration written by the test, and a subscriber that keeps what it
// receives. Linux only; a test skips when the broker's program is missing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kx71::testing {

// The program's path on PATH or in /usr/sbin, /sbin; nullopt when missing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs `command` through the shell; its exit status.
int run_shell(const std::string& command);

class Broker {
 public:
  // Writes `config` (mosquitto.conf lines; "pid_file", "persistence_location"
  // and the daemon's log are added) into `folder` and starts the broker in the
  // background; waits until `port` accepts connections.
  Broker(std::filesystem::path folder, int port, std::string config);
  ~Broker();  // stops it
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Stops the broker (it saves its persistent sessions) and waits until the
  // port is closed; start() brings it back with the same configuration.
  void stop();
  void start();
  int port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path folder_;
  int port_;
  bool running_ = false;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// Subscribes to `topic` (QoS 1) on 127.0.0.1:`port`, and again whenever it
// reconnects. With a client id and clean = false the broker keeps its session
// (and the QoS 1 messages meanwhile) while it is away.
class Subscriber {
 public:
  Subscriber(int port, std::string topic, std::string client_id = "", bool clean = true);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until `count` messages satisfy `match`; returns those seen so far
  // that do (fewer after `timeout`).
  std::vector<Message> wait_for(const std::function<bool(const Message&)>& match, std::size_t count,
                                std::chrono::milliseconds timeout);
  std::vector<Message> messages() const;

 private:
  static void on_connect(mosquitto*, void*, int);
  static void on_message(mosquitto*, void*, const mosquitto_message*);
  std::string topic_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
};

}  // namespace kx71::testing
