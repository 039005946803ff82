// The module's reading of the system's error texts into OSError's parts,
// without Python: on Linux, and on Windows under wine.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/python/os_error_text.h"
#include "platform/socket_ops.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace kx71::python {
namespace {

TEST(OsErrorText, ReadsBothPlatformsForms) {
  struct Case {
    std::string text;
    std::optional<OsErrorText> expected;
  };
  const Case cases[] = {
      {"[Errno 98] Address already in use", OsErrorText{.code = 98, .windows = false, .message = "Address already in use"}},
      {"[WinError 10054] An existing connection was forcibly closed by the remote host",
       OsErrorText{.code = 10054, .windows = true,
                   .message = "An existing connection was forcibly closed by the remote host"}},
      {"[WinError -2147467259] Unspecified error", OsErrorText{.code = -2147467259, .windows = true, .message = "Unspecified error"}},
      {"[Errno 5] ", OsErrorText{.code = 5, .windows = false, .message = ""}},
      {"[Errno 32] a ] b [Errno 7] c", OsErrorText{.code = 32, .windows = false, .message = "a ] b [Errno 7] c"}},
      // Not the system's form: raised as the text it is.
      {"timed out", std::nullopt},
      {"", std::nullopt},
      {"[Errno ] x", std::nullopt},
      {"[Errno 98]Address", std::nullopt},
      {"[Errno 98", std::nullopt},
      {"[Errno 9x8] x", std::nullopt},
      {"[Errno 9-8] x", std::nullopt},
      {"[Errno +98] x", std::nullopt},
      {"[Errno 99999999999999999999] x", std::nullopt},
      {"[errno 98] x", std::nullopt},
      {"[WinError10054] x", std::nullopt},
      {" [Errno 98] x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<OsErrorText> parsed = parse_os_error_text(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->code, c.expected->code);
    EXPECT_EQ(parsed->windows, c.expected->windows);
    EXPECT_EQ(parsed->message, c.expected->message);
  }
}

// The platform layer's own wording of a socket error reads back as that
// platform's form with its code, so the module raises it with .errno (and on
// Windows .winerror) set.
TEST(OsErrorText, ReadsThePlatformLayersSocketErrors) {
#if defined(_WIN32)
  const int code = WSAECONNRESET;
  const bool windows = true;
#else
  const int code = ECONNRESET;
  const bool windows = false;
#endif
  const std::string text = platform::socket_error_text(code);
  const std::optional<OsErrorText> parsed = parse_os_error_text(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(parsed->code, code);
  EXPECT_EQ(parsed->windows, windows);
  EXPECT_FALSE(parsed->message.empty()) << text;
  EXPECT_EQ(text.substr(text.size() - parsed->message.size()), parsed->message);
}

}  // namespace
}  // namespace kx71::python
