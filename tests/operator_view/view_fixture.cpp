/*
 * Supplies the operator view tests with a status source a test can change, a journal seeded with
 * five checks, and a client that writes raw bytes to a socket. FakeCell guards one CellStatus with
 * a mutex, because the view reads it through provider() on its own threads while a test calls
 * set(). fill_demo_journal draws result images with draw_result_image. raw_http and raw_http_from
 * connect through connect_from, and status_of reads the code back out of whatever bytes arrived.
 */
#include "operator_view/view_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kx71::testing {

// Master connected for 42 minutes, robot down, started three hours ago; view tests read these
// back, e.g. uptime above 3*3600-60 seconds.
FakeCell::FakeCell() {
  const WallTime now = std::chrono::system_clock::now();
  status_ = CellStatus{
      .master = {.connected = true, .address = "192.168.10.20:50412", .since = now - std::chrono::minutes(42)},
      .robot = {.connected = false},
      .last_ping = now - std::chrono::seconds(12),
      .engine = "onnxruntime",
      .started_at = now - std::chrono::hours(3),
  };
}

CellStatus FakeCell::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeCell::set(const CellStatus& s) {
  std::lock_guard lock(mutex_);
  status_ = s;
}

std::vector<unsigned char> draw_result_image(const CheckRecord& r) {
  cv::Mat image = cv::imread(demo_photo().string());
  for (std::size_t i = 0; i < r.boxes.size(); ++i) {
    const RecordedBox& b = r.boxes[i];
    // A box without its own rect gets a 380-pixel square centred on its centre: centre (1000, 800)
    // gives x=810, y=610, reaching 1190, 990.
    const PixelRect rect = b.rect.value_or(PixelRect{.x = b.center_x - 190, .y = b.center_y - 190, .w = 380, .h = 380});
    cv::rectangle(image, {rect.x, rect.y}, {rect.x + rect.w, rect.y + rect.h}, {0, 0, 255}, 2);
    // Labels are 1-based and sit 10 pixels above the box; OpenCV colours are BGR, so boxes are red
    // and labels green.
    cv::putText(image, "#" + std::to_string(i + 1), {rect.x, rect.y - 10}, cv::FONT_HERSHEY_SIMPLEX, 1, {0, 255, 0}, 2,
                cv::LINE_AA);
    cv::circle(image, {b.center_x, b.center_y}, 5, {0, 0, 255}, -1);
  }
  if (r.region) {
    cv::rectangle(image, {r.region->x, r.region->y}, {r.region->x + r.region->w, r.region->y + r.region->h},
                  {0, 255, 0}, 3);
  }
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", image, jpeg);
  return jpeg;
}

void fill_demo_journal(Journal& journal) {
  const WallTime now = std::chrono::system_clock::now();
  const CheckOutcome order[] = {CheckOutcome::read_failure, CheckOutcome::no_region, CheckOutcome::no_defects,
                                CheckOutcome::error, CheckOutcome::boxes};
  int minutes_ago = 50;
  for (CheckOutcome outcome : order) {
    CheckRecord r = sample_record(outcome, now - std::chrono::minutes(minutes_ago));
    minutes_ago -= 10;
    JournalImage photo = demo_photo(), result;
    if (outcome == CheckOutcome::read_failure) photo = demo_photo().parent_path() / "waitCheck.jpg";  // absent
    // Only these two outcomes get a result image; the others keep an empty one, which the view
    // answers with 404.
    if (outcome == CheckOutcome::no_defects || outcome == CheckOutcome::boxes) result = draw_result_image(r);
    journal.submit(std::move(r), std::move(photo), std::move(result));
    // Flushing after each submit writes every check before the next is queued, and before the
    // function returns.
    journal.flush();
  }
}

int connect_from(const std::string& source_ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to source_ip first makes the connection come from that loopback address on a
  // system-picked port; the target is always 127.0.0.1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_http(int port, const std::string& request, int timeout_ms) {
  return raw_http_from("127.0.0.1", port, request, timeout_ms);
}

std::string raw_http_from(const std::string& source_ip, int port, const std::string& request, int timeout_ms) {
  const int fd = connect_from(source_ip, port);
  if (fd < 0) return {};
  std::string out;
  {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may refuse before reading it all
      sent += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      // A server that keeps the connection open costs one timeout_ms of silence; whatever arrived
      // before that is returned.
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& response) {
  // Bytes 9 to 11 hold the code: "HTTP/1.1 404 Not Found" gives "404"; the empty reply of a failed
  // connect gives 0.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

}  // namespace kx71::testing
