// Test support for the operator view: a cell whose status a test sets, a
// journal holding one check of each outcome (the last one the demo check,
// with a result image drawn on the demo photograph), and a raw HTTP client
// that sends exactly the bytes it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/journal_support.h"
#include "operator_view/operator_view.h"

namespace kx71::testing {

class FakeCell {
 public:
  FakeCell();
  CellStatus status() const;
  void set(const CellStatus& s);
  StatusProvider provider() {
    return [this] { return status(); };
  }

 private:
  mutable std::mutex mutex_;
  CellStatus status_;
};

// The demo photograph with the record's boxes drawn on it, as JPEG.
std::vector<unsigned char> draw_result_image(const CheckRecord& record);

// Five checks, one per outcome, oldest first: read failure, no region, no
// defects, error, then the demo check with its boxes. Returns after they are
// written.
void fill_demo_journal(Journal& journal);

// Sends `request` as it is to 127.0.0.1:`port` and returns everything read
// until the server closes or `timeout_ms` pass without data.
std::string raw_http(int port, const std::string& request, int timeout_ms = 3000);
// The same from another loopback address ("127.0.0.2").
std::string raw_http_from(const std::string& source_ip, int port, const std::string& request, int timeout_ms = 3000);

// A connected TCP socket to 127.0.0.1:`port` from `source_ip`, or -1.
int connect_from(const std::string& source_ip, int port);

// The status code of a raw response ("HTTP/1.1 404 Not Found" -> 404), 0 if none.
int status_of(const std::string& response);

}  // namespace kx71::testing
