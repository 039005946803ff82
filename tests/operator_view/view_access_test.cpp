// Who may read the operator view: a token beyond loopback (bearer header or
// the sign-in form's cookie), the token file's checks, and HTTPS.
#include "operator_view/operator_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "operator_view/view_fixture.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using testing::raw_http;
using testing::status_of;

constexpr const char* kToken = "kx71-test-token-5f2c9a7e";

std::string header_of(const std::string& response, const std::string& name) {
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: cell.example\r\n" + headers +
         (body.empty() && method == "GET" ? "" : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         "Connection: close\r\n\r\n" + body;
}

fs::path write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
  return path;
}

TEST(ViewAccess, BeyondLoopbackTheTokenIsNeeded) {
  testing::FakeCell cell;
  // No token, no view.
  try {
    OperatorView open(nullptr, cell.provider(), {.listen = {.host = "0.0.0.0", .port = 0}});
    ADD_FAILURE() << "a view beyond loopback started without a token";
  } catch (const OperatorViewError& e) {
    EXPECT_NE(std::string(e.what()).find("--http-token-file"), std::string::npos) << e.what();
  }

  OperatorView view(nullptr, cell.provider(), {.listen = {.host = "0.0.0.0", .port = 0}, .token = kToken});
  const int port = view.port();
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case kCases[] = {
      {"no token", request("GET", "/api/status"), 401},
      {"no token, image", request("GET", "/api/checks/5/photo"), 401},
      {"no token, events", request("GET", "/api/events"), 401},
      {"wrong bearer", request("GET", "/api/status", "Authorization: Bearer kx71-test-token-5f2c9a7f\r\n"), 401},
      {"token's prefix", request("GET", "/api/status", "Authorization: Bearer kx71-test-token\r\n"), 401},
      {"basic scheme", request("GET", "/api/status", std::string("Authorization: Basic ") + kToken + "\r\n"), 401},
      {"forged cookie", request("GET", "/api/status", "Cookie: kx71_view=00000000000000000000000000000000\r\n"), 401},
      {"bearer", request("GET", "/api/status", bearer), 200},  // any Host name beyond loopback
      {"bearer, page", request("GET", "/", bearer), 200},
      {"page without token", request("GET", "/"), 303},
      {"sign-in form", request("GET", "/sign-in"), 200},
      {"wrong token in the form", request("POST", "/sign-in", "", "token=not-the-token-at-all"), 401},
      {"POST elsewhere", request("POST", "/api/status", bearer, "token=x"), 405},
  };
  for (const Case& c : kCases) EXPECT_EQ(status_of(raw_http(port, c.request)), c.status) << c.name;
  const std::string refused = raw_http(port, request("GET", "/api/status"));
  EXPECT_EQ(header_of(refused, "WWW-Authenticate"), "Bearer realm=\"kx71 operator view\"");
  EXPECT_EQ(header_of(raw_http(port, request("GET", "/")), "Location"), "/sign-in");

  // The browser's way: the form once, then the cookie.
  const std::string signed_in = raw_http(port, request("POST", "/sign-in", "", std::string("token=") + kToken));
  EXPECT_EQ(status_of(signed_in), 303);
  EXPECT_EQ(header_of(signed_in, "Location"), "/");
  const std::string cookie = header_of(signed_in, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(kToken), std::string::npos) << "the cookie carries the token itself";
  const std::string session = "Cookie: theme=dark; " + cookie.substr(0, cookie.find(';')) + "\r\n";
  EXPECT_EQ(status_of(raw_http(port, request("GET", "/api/status", session))), 200);
  EXPECT_EQ(status_of(raw_http(port, request("GET", "/", session))), 200);
  const std::string events = raw_http(port, request("GET", "/api/events", session), 1500);
  EXPECT_EQ(status_of(events), 200);
  EXPECT_NE(events.find("event: status"), std::string::npos);
}

TEST(ViewAccess, TheTokenFileIsTheOwnersAlone) {
  testing::TempFolder dir;
  const fs::path good = write_file(dir / "good", std::string(kToken) + "\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_token_file(good), kToken);
  struct Case {
    const char* name;
    fs::path file;
    const char* says;
  };
  const Case kCases[] = {
      {"group may read", write_file(dir / "group", kToken, fs::perms::owner_read | fs::perms::group_read), "chmod 600"},
      {"anyone may read", write_file(dir / "world", kToken, fs::perms::owner_read | fs::perms::others_read), "chmod 600"},
      {"too short", write_file(dir / "short", "abc\n", fs::perms::owner_read), "shorter than 16"},
      {"blank", write_file(dir / "blank", " \n\n", fs::perms::owner_read), "shorter than 16"},
      {"missing", dir / "missing", "cannot use the token file"},
  };
  for (const Case& c : kCases) {
    try {
      read_token_file(c.file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const OperatorViewError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
      EXPECT_NE(message.find(c.file.string()), std::string::npos) << c.name << ": " << message;
      EXPECT_EQ(message.find(kToken), std::string::npos) << c.name << ": the message shows the token";
    }
  }
}

// Runs `command` with the shell; its standard output.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(ViewAccess, HttpsWithTheOperatorsCertificate) {
  if (!view_tls_available()) GTEST_SKIP() << "this libmicrohttpd has no TLS";
  if (run("command -v openssl >/dev/null && command -v curl >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "needs openssl and curl";
  testing::TempFolder dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null");
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));

  testing::FakeCell cell;
  OperatorView view(nullptr, cell.provider(),
                    {.listen = {.host = "0.0.0.0", .port = 0}, .token = kToken,
                     .tls = ViewTls{.certificate = cert, .key = key}});
  const std::string url = "https://127.0.0.1:" + std::to_string(view.port());
  const std::string curl = "curl -s -m 10 --cacert " + cert + " -o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(run(curl + "-H 'Authorization: Bearer " + kToken + "' " + url + "/api/status"), "200");
  EXPECT_EQ(run(curl + url + "/api/status"), "401");
  // The cookie of an HTTPS view is sent over HTTPS only.
  const std::string headers = run("curl -s -m 10 --cacert " + cert + " -D - -o /dev/null --data-urlencode token=" +
                                  kToken + " " + url + "/sign-in");
  EXPECT_NE(headers.find("; Secure"), std::string::npos) << headers;
  // Plain HTTP on the HTTPS port gets no page.
  EXPECT_EQ(status_of(raw_http(view.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Authorization: Bearer kx71-test-token-5f2c9a7e\r\nConnection: close\r\n\r\n", 2000)),
            0);

  // A key that is not the certificate's: no view.
  const std::string other = (dir / "other.pem").string();
  run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + other + " 2>/dev/null");
  EXPECT_THROW(OperatorView(nullptr, cell.provider(),
                            {.listen = {.host = "127.0.0.1", .port = 0}, .tls = ViewTls{.certificate = cert, .key = other}}),
               OperatorViewError);
}

}  // namespace
}  // namespace kx71
