// MqttPublisher: the cell's events on a plant's MQTT broker (`--mqtt URL`).
//
//   <prefix>/check   every check's record as JSON (check_record_json.h, plus
//                    "id", its number since this start, and "cell"), QoS 1
//   <prefix>/state   the cell's state as JSON, retained, QoS 1: "online"
//                    true while connected; the broker publishes the last
//                    will {"online": false, ...} when kx71 goes away without
//                    a word, and kx71 publishes it itself when it stops
//
// Never in the way of a check. publish_check() only moves the record into a
// bounded queue and returns; one thread of the publisher's own connects,
// converts and sends. While the broker is away (down, slow, refusing) the
// newest `queue_limit` checks are kept and sent when it is back; older ones
// are dropped and counted. It reconnects with a back-off from 1 s doubling
// to 10 s. The console hears of it once per outage: one line when the broker
// is lost (or refuses, with the broker's reason), one when it is back, with
// what was sent from the queue and what was dropped.
//
// The password is read from a file whose permissions are checked like the
// operator view's token file, and is never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/check_record.h"

namespace kx71 {

class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "mqtt://host:port" (port 1883 when left out) or "mqtts://host:port" (TLS,
// port 8883 when left out).
struct MqttEndpoint {
  bool tls = false;
  std::string host;
  int port = 1883;
};

// Throws std::invalid_argument naming the text for anything else.
MqttEndpoint parse_mqtt_url(std::string_view url);

// The password in `file`, its surrounding white space removed. Throws
// MqttError (naming the file, never the password) when the file cannot be
// read, when users other than its owner may read or change it, or when it
// is empty.
std::string read_password_file(const std::filesystem::path& file);

struct MqttOptions {
  std::string url;                                 // parse_mqtt_url's form
  std::optional<std::filesystem::path> ca_file;    // mqtts: the CA that signed the broker's certificate
  std::string client_id;                           // unique on the broker
  std::optional<std::string> user;
  std::optional<std::string> password;             // read_password_file's
  std::string topic_prefix;                        // no trailing '/'
  std::string cell;                                // the "cell" member of each message
  std::size_t queue_limit = 1000;                  // checks kept while the broker is away
  std::string tag = "kx71";                        // starts the console lines
};

// What the queue holds and did, for the metrics.
struct MqttQueueFigures {
  bool connected = false;
  std::uint64_t queued = 0;
  std::uint64_t queue_limit = 0;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
};

class MqttPublisher {
 public:
  // The cell's state as the publisher's thread reads it when told it
  // changed; "online" and "cell" are added. Must not throw or block long.
  using StateSource = std::function<nlohmann::json()>;

  // Checks the options and starts the publisher's thread, which connects in
  // the background: a broker that is not there is no error here. Throws
  // std::invalid_argument for a URL parse_mqtt_url refuses, MqttError when
  // the CA file is missing or the MQTT library refuses an option.
  MqttPublisher(MqttOptions options, StateSource state);
  // Publishes the offline state when connected (waiting at most about a
  // second for it), disconnects and joins the thread. Checks still queued are
  // given up.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Queues the check for the broker. Never blocks on I/O, never throws; any
  // thread.
  void publish_check(CheckRecord record) noexcept;
  // The state may have changed: the thread re-reads it and publishes it when
  // it differs from the last one sent. Any thread.
  void state_changed() noexcept;

  MqttQueueFigures figures() const;
  // The topics, as the options name them.
  std::string check_topic() const;
  std::string state_topic() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx71
