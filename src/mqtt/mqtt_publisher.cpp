/*
 * Publishes check records and the cell's state to an MQTT broker through libmosquitto without
 * making callers wait on the network. publish_check() only appends to a bounded deque under the
 * mutex. The thread started at the end of Impl's constructor connects, turns mosquitto_loop(), and
 * drains that deque in send_pending(). The library's connect and disconnect callbacks run inside
 * mosquitto_loop() on that thread, and they hand their results back through the same mutex-guarded
 * flags that figures() reads. Destruction sets `stopping`, wakes any retry pause, lets run()
 * publish the goodbye, joins the thread, and only then destroys the client.
 */
#include "mqtt/mqtt_publisher.h"

#include <mosquitto.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/check_record_json.h"
#include "common/console.h"
#include "platform/file_access.h"

namespace kx71 {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The reconnect back-off doubles after each failed attempt up to kLongestRetry, so pauses run 1 s,
// 2 s, 4 s, 8 s, 10 s, 10 s, and so on; run() resets it once a session is accepted.
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(10);
constexpr int kKeepaliveSeconds = 30;
constexpr int kLoopMilliseconds = 50;  // how late a queued check may go out
constexpr int kQos = 1;
constexpr auto kGoodbyeWait = std::chrono::seconds(1);

// mosquitto_lib_init runs once per process, however many publishers are built, and always before
// the first mosquitto_new in Impl's constructor.
void library_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The broker's CONNACK code in words (MQTT 3.1.1's table).
std::string refusal_text(int code) {
  // Any code outside 1 to 5 is shown as its number, so 6 gives "code 6".
  switch (code) {
    case 1: return "it does not speak this MQTT version";
    case 2: return "it refused the client id";
    case 3: return "it is unavailable";
    case 4: return "wrong user name or password";
    case 5: return "not authorised (check the user and the password file)";
    default: return "code " + std::to_string(code);
  }
}

}  // namespace

MqttEndpoint parse_mqtt_url(std::string_view url) {
  const auto refuse = [&] {
    return std::invalid_argument("not an MQTT broker URL: \"" + std::string(url) +
                                 "\" (expected mqtt://HOST:PORT or mqtts://HOST:PORT)");
  };
  MqttEndpoint endpoint;
  std::string_view rest;
  if (url.starts_with("mqtt://")) {
    rest = url.substr(7);
  } else if (url.starts_with("mqtts://")) {
    rest = url.substr(8);
    endpoint.tls = true;
    endpoint.port = 8883;
  } else {
    throw refuse();
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const auto colon = rest.rfind(':');
  const auto bracket = rest.rfind(']');
  // A colon counts as the port separator only when it lies after the last ']', so the colons
  // inside a bracketed IPv6 literal such as "[::1]" are not taken for a port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port_text = rest.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be digits only and in 1..65535, so "h:", "h:80x" and "h:0" are all refused.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      throw refuse();
    }
    endpoint.port = port;
    rest = rest.substr(0, colon);
  }
  if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  if (rest.empty() || rest.find_first_of("/@ ") != std::string_view::npos) throw refuse();
  endpoint.host = std::string(rest);
  return endpoint;
}

// The permission check runs before the file is opened, so a file others may reach is refused
// without its text ever being read.
std::string read_password_file(const std::filesystem::path& file) {
  bool exposed = false;
  try {
    exposed = platform::others_may_access(file);
  } catch (const std::filesystem::filesystem_error& e) {
    throw MqttError("cannot use the password file " + file.string() + ": " + e.code().message());
  }
  if (exposed) {
    throw MqttError("the password file " + file.string() +
                    " may be read or changed by other users; make it the owner's alone (chmod 600)");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) throw MqttError("cannot open the password file " + file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Surrounding spaces, tabs and line ends are trimmed, so "  secret\n" gives "secret"; a file of
  // only white space counts as empty.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) throw MqttError("the password file " + file.string() + " is empty");
  return text.substr(first, last - first + 1);
}

struct MqttPublisher::Impl {
  // ---- Constant after construction ----
  MqttOptions options;
  MqttEndpoint endpoint;
  StateSource state;
  std::string check_topic, state_topic;
  std::string offline_text;  // the last will, and the goodbye
  mosquitto* client = nullptr;  // only the publisher's thread uses it after construction

  // ---- Guarded by mutex ----
  mutable std::mutex mutex;
  std::condition_variable wake;  // stopping, or a retry's pause cut short
  // Each id is fixed when the check is queued, so checks dropped from the front leave gaps in the
  // ids the broker receives.
  struct Queued {
    std::uint64_t id = 0;  // its number since this start, fixed when it was queued
    CheckRecord record;
  };
  std::deque<Queued> queue;
  // It starts true so that the first accepted session publishes the state.
  bool state_dirty = true;
  bool stopping = false;
  bool connected = false;           // CONNACK accepted, not lost since
  std::uint64_t sent = 0, dropped = 0;
  std::uint64_t checks_seen = 0;    // checks handed over so far: the last one's "id"

  // ---- The publisher's thread only ----
  std::thread thread;
  bool socket_open = false;
  // Set by the first failure of an outage and cleared by say_back(), so an outage prints one line
  // however many retries fail.
  std::optional<std::string> down_said;  // the outage's line said, with its reason
  bool ever_connected = false;
  // The drop count when the outage began; say_back() reports the difference as the checks lost
  // during the outage.
  std::uint64_t dropped_at_loss = 0;
  std::string last_state_sent;
  std::optional<int> refused_code;  // CONNACK's refusal on the latest attempt

  // The URL is parsed and the CA checked before any library object exists. `this` becomes the
  // client's user data for the callbacks, and the thread starts last so it never sees a half-built
  // Impl.
  Impl(MqttOptions o, StateSource s) : options(std::move(o)), endpoint(parse_mqtt_url(options.url)), state(std::move(s)) {
    check_topic = options.topic_prefix + "/check";
    state_topic = options.topic_prefix + "/state";
    offline_text = json{{"online", false}, {"cell", options.cell}}.dump();
    if (options.ca_file && !std::filesystem::is_regular_file(*options.ca_file)) {
      throw MqttError("the MQTT CA file " + options.ca_file->string() + " is not there");
    }
    if (endpoint.tls && !options.ca_file) {
      throw MqttError("an mqtts:// broker needs the CA file that signed its certificate (--mqtt-ca-file)");
    }
    library_init_once();
    client = mosquitto_new(options.client_id.c_str(), true, this);
    if (client == nullptr) throw MqttError("the MQTT library could not make a client (id \"" + options.client_id + "\")");
    try {
      configure();
    } catch (...) {
      mosquitto_destroy(client);
      throw;
    }
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    mosquitto_destroy(client);
  }

  void require(int rc, const std::string& what) const {
    if (rc != MOSQ_ERR_SUCCESS) throw MqttError("MQTT: cannot set " + what + ": " + mosquitto_strerror(rc));
  }

  void configure() {
    // A retained last will on the state topic lets the broker replace the retained state with
    // offline_text if the connection ends without a DISCONNECT.
    require(mosquitto_will_set(client, state_topic.c_str(), static_cast<int>(offline_text.size()), offline_text.data(),
                               kQos, true),
            "the last will");
    if (options.user) {
      require(mosquitto_username_pw_set(client, options.user->c_str(), options.password ? options.password->c_str() : nullptr),
              "the user");
    }
    if (endpoint.tls) {
      require(mosquitto_tls_set(client, options.ca_file->string().c_str(), nullptr, nullptr, nullptr, nullptr),
              "the CA file " + options.ca_file->string());
    }
    // Both callbacks fire inside mosquitto_loop() on the publisher's thread, yet they lock the
    // mutex because figures() reads `connected` from other threads.
    mosquitto_connect_callback_set(client, &Impl::on_connect);
    mosquitto_disconnect_callback_set(client, &Impl::on_disconnect);
  }

  std::string where() const { return options.url; }

  // A nonzero code is kept so that say_down() can word the outage as a refusal; marking the state
  // dirty makes every new session republish it.
  static void on_connect(mosquitto*, void* self_ptr, int code) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::lock_guard lock(self->mutex);
    if (code == 0) {
      self->connected = true;
      self->state_dirty = true;
      self->refused_code.reset();
    } else {
      self->refused_code = code;
    }
  }

  static void on_disconnect(mosquitto*, void* self_ptr, int) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::lock_guard lock(self->mutex);
    self->connected = false;
  }

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits `pause` or until the publisher stops; true when it stops.
  bool pause_or_stop(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    // The result is the predicate: true when `stopping` is set, whether woken early or at the end
    // of the pause.
    return wake.wait_for(lock, pause, [this] { return stopping; });
  }

  // One line per outage: the broker's refusal when it gave one, else the
  // network's reason.
  void say_down(const std::string& why) {
    if (down_said) return;
    down_said = why;
    std::uint64_t dropped_now = 0;
    {
      std::lock_guard lock(mutex);
      dropped_now = dropped;
    }
    dropped_at_loss = dropped_now;
    const std::string kept = "keeping the newest " + std::to_string(options.queue_limit) + " check events until it is back";
    if (refused_code) {
      say_error(options.tag + ": MQTT broker " + where() + " refused the connection: " + refusal_text(*refused_code) +
                "; " + kept);
    } else if (ever_connected) {
      say_error(options.tag + ": MQTT broker " + where() + " lost (" + why + "); " + kept);
    } else {
      say_error(options.tag + ": MQTT broker " + where() + " not reachable (" + why + "); " + kept);
    }
  }

  // Without a pending outage line, "connected" is printed only for the first session; after an
  // outage, `waiting` is the queue length at reconnection.
  void say_back(std::size_t waiting) {
    if (!down_said) {
      if (!ever_connected) say(options.tag + ": MQTT broker " + where() + " connected");
      ever_connected = true;
      return;
    }
    std::uint64_t dropped_now = 0;
    {
      std::lock_guard lock(mutex);
      dropped_now = dropped;
    }
    say(options.tag + ": MQTT broker " + where() + " back: " + std::to_string(waiting) + " check events sent from the queue, " +
        std::to_string(dropped_now - dropped_at_loss) + " older ones dropped while it was away");
    down_said.reset();
    ever_connected = true;
  }

  // The first attempt uses mosquitto_connect with the parsed host and port; later attempts call
  // mosquitto_reconnect, which reuses them.
  void run() {
    auto retry = std::chrono::milliseconds(kFirstRetry);
    bool first = true;
    bool was_connected = false;
    while (!stop_requested()) {
      if (!socket_open) {
        const int rc = first ? mosquitto_connect(client, endpoint.host.c_str(), endpoint.port, kKeepaliveSeconds)
                             : mosquitto_reconnect(client);
        first = false;
        if (rc != MOSQ_ERR_SUCCESS) {
          say_down(rc == MOSQ_ERR_ERRNO ? std::string(mosquitto_strerror(rc)) : mosquitto_strerror(rc));
          if (pause_or_stop(retry)) break;
          retry = std::min(retry * 2, std::chrono::milliseconds(kLongestRetry));
          continue;
        }
        socket_open = true;
      }
      // The loop waits at most kLoopMilliseconds, so new queued checks are picked up on the next
      // turn; the callbacks update `connected` during this call.
      const int rc = mosquitto_loop(client, kLoopMilliseconds, 1);
      bool now_connected = false;
      {
        std::lock_guard lock(mutex);
        // A failed loop clears `connected` here, so figures() and send_pending() stop treating the
        // session as live at once.
        now_connected = connected && rc == MOSQ_ERR_SUCCESS;
        if (rc != MOSQ_ERR_SUCCESS) connected = false;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        socket_open = false;
        was_connected = false;
        say_down(mosquitto_strerror(rc));
        if (pause_or_stop(retry)) break;
        retry = std::min(retry * 2, std::chrono::milliseconds(kLongestRetry));
        continue;
      }
      if (!now_connected) continue;  // CONNACK not yet here
      // This is the first connected turn of a session. It resets the back-off, and clearing
      // last_state_sent forces "online" out again even when the state text has not changed.
      if (!was_connected) {
        was_connected = true;
        retry = kFirstRetry;
        last_state_sent.clear();  // a new session: say "online" again
        std::size_t waiting = 0;
        {
          std::lock_guard lock(mutex);
          waiting = queue.size();
        }
        say_back(waiting);
      }
      send_pending();
    }
    say_goodbye();
  }

  // The state when it changed, then every queued check, in order.
  void send_pending() {
    bool state_now = false;
    {
      std::lock_guard lock(mutex);
      state_now = state_dirty;
      state_dirty = false;
    }
    if (state_now) send_state();
    while (true) {
      CheckRecord record;
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        if (queue.empty() || !connected) return;
        record = std::move(queue.front().record);
        id = queue.front().id;
        queue.pop_front();
      }
      std::string text;
      try {
        json message = check_record_to_json(record);
        message["id"] = id;
        message["cell"] = options.cell;
        // error_handler_t::replace replaces invalid UTF-8 in record strings instead of making
        // dump() throw.
        text = message.dump(-1, ' ', false, json::error_handler_t::replace);
      } catch (const std::exception& e) {
        say_error(options.tag + ": MQTT: check " + std::to_string(id) + " not published: " + e.what());
        // A record that cannot be converted is reported and skipped, and counted neither as sent
        // nor as dropped.
        continue;
      }
      // NO_CONN: the connection went meanwhile; the library keeps a QoS 1
      // message and sends it when it reconnects.
      const int rc = mosquitto_publish(client, nullptr, check_topic.c_str(), static_cast<int>(text.size()), text.data(),
                                       kQos, false);
      std::lock_guard lock(mutex);
      if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
        ++sent;
      } else {
        ++dropped;
      }
    }
  }

  void send_state() {
    json body;
    try {
      // A throwing state source still yields a state message carrying only "online" and "cell".
      body = state ? state() : json::object();
    } catch (...) {
      body = json::object();
    }
    body["online"] = true;
    body["cell"] = options.cell;
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // last_state_sent changes only on a successful publish, so a failed one is retried the next
    // time the state is marked dirty.
    if (text == last_state_sent) return;
    if (mosquitto_publish(client, nullptr, state_topic.c_str(), static_cast<int>(text.size()), text.data(), kQos, true) ==
        MOSQ_ERR_SUCCESS) {
      last_state_sent = text;
    }
  }

  // A clean stop says "offline" itself: the broker sends the last will only
  // when the connection ends without a DISCONNECT.
  void say_goodbye() {
    bool up = false;
    {
      std::lock_guard lock(mutex);
      up = connected;
    }
    // Without an accepted session there is nothing to publish the goodbye on; the broker's will
    // covers any session that was lost.
    if (!up || !socket_open) return;
    int mid = 0;
    if (mosquitto_publish(client, &mid, state_topic.c_str(), static_cast<int>(offline_text.size()), offline_text.data(),
                          kQos, true) == MOSQ_ERR_SUCCESS) {
      const auto deadline = Clock::now() + kGoodbyeWait;
      // Loops until the library has nothing left to write or kGoodbyeWait has passed, whichever
      // comes first.
      while (Clock::now() < deadline && mosquitto_want_write(client)) {
        if (mosquitto_loop(client, kLoopMilliseconds, 1) != MOSQ_ERR_SUCCESS) break;
      }
      // The PUBACK of the goodbye: one more short turn.
      mosquitto_loop(client, kLoopMilliseconds, 1);
    }
    // The DISCONNECT makes the broker discard the will; the last loop turn gives it a chance to go
    // out.
    mosquitto_disconnect(client);
    mosquitto_loop(client, kLoopMilliseconds, 1);
  }
};

MqttPublisher::MqttPublisher(MqttOptions options, StateSource state)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(state))) {}

MqttPublisher::~MqttPublisher() = default;

void MqttPublisher::publish_check(CheckRecord record) noexcept {
  try {
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t id = ++impl_->checks_seen;
    // A queue_limit of 0 is treated as 1. With 1000, the 1001st waiting check evicts the oldest
    // one and adds one to `dropped`.
    if (impl_->queue.size() >= std::max<std::size_t>(impl_->options.queue_limit, 1)) {
      impl_->queue.pop_front();
      ++impl_->dropped;
    }
    impl_->queue.push_back(Impl::Queued{.id = id, .record = std::move(record)});
  } catch (...) {  // bad_alloc: this check is not published
    std::lock_guard lock(impl_->mutex);
    ++impl_->dropped;
  }
}

void MqttPublisher::state_changed() noexcept {
  std::lock_guard lock(impl_->mutex);
  impl_->state_dirty = true;
}

MqttQueueFigures MqttPublisher::figures() const {
  std::lock_guard lock(impl_->mutex);
  // All five values are read under one lock, so they are consistent with one another.
  return MqttQueueFigures{.connected = impl_->connected,
                          .queued = impl_->queue.size(),
                          .queue_limit = impl_->options.queue_limit,
                          .sent = impl_->sent,
                          .dropped = impl_->dropped};
}

std::string MqttPublisher::check_topic() const { return impl_->check_topic; }
std::string MqttPublisher::state_topic() const { return impl_->state_topic; }

}  // namespace kx71
