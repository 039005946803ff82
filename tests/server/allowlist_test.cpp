// Peer allowlists: --allow-master / --allow-robot and the address ranges
// behind them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/ipv4_address.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

TEST(PeerAddress, PrintsLikeTheConsoleExpects) {
  // The console prints peers in this tuple form; the peer() helpers below build the same text.
  EXPECT_EQ((PeerAddress{"127.0.0.1", 54321}.str()), "('127.0.0.1', 54321)");
}

TEST(Ipv4Range, ParsesAddressesAndPrefixesAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    const char* range;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2/32"},  {"127.0.0.0/8", "127.0.0.0/8"},  {"127.1.2.3/8", "127.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},     {"10.1.2.3/32", "10.1.2.3/32"},  {"127.0.0.1/", nullptr},
      {"127.0.0.1/33", nullptr},      {"127.0.0.1/-1", nullptr},       {"127.0.0.1/8x", nullptr},
      {"127.0.0.1/008", nullptr},     {"127.1", nullptr},              {"256.0.0.1", nullptr},
      {"localhost", nullptr},         {"", nullptr},                   {"::1", nullptr},
      {" 127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    if (c.range == nullptr) {
      EXPECT_THROW(Ipv4Range::parse_or_throw(c.text), std::invalid_argument) << c.text;
    } else {
      EXPECT_EQ(Ipv4Range::parse_or_throw(c.text).str(), c.range) << c.text;
    }
  }
}

TEST(Ipv4Range, ContainsExactlyTheAddressesUnderItsPrefix) {
  struct Case {
    const char* range;
    const char* ip;
    bool inside;
  };
  const Case cases[] = {
      {"127.0.0.2/32", "127.0.0.2", true},    {"127.0.0.2/32", "127.0.0.1", false},
      {"127.0.0.0/8", "127.255.255.255", true}, {"127.0.0.0/8", "128.0.0.0", false},
      {"127.0.0.0/8", "126.255.255.255", false}, {"0.0.0.0/0", "203.0.113.9", true},
      {"192.168.4.0/22", "192.168.7.255", true}, {"192.168.4.0/22", "192.168.8.0", false},
      {"127.0.0.0/8", "not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ipv4Range::parse_or_throw(c.range).contains(c.ip), c.inside) << c.range << " " << c.ip;
  }
}

// Clients bind to different loopback sources, so the address is passed in rather than assumed.
std::string peer(const Client& c, const std::string& ip) {
  return "('" + ip + "', " + std::to_string(c.local_port()) + ")";
}

// The real server with allowlist options; clients from 127.0.0.1 or from
// another loopback address.
TEST(Allowlist, AdmitsPeersInsideTheirSlotsRangesAndRefusesOthersSilently) {
  // One connection attempt: the name it identifies with, where it connects from, and whether it
  // should get in.
  struct Client_ {
    const char* first;   // "COORD" or "hand"
    const char* source;  // the client's own loopback address
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Each listed slot prints its ranges, with repeated --allow-robot joined by ", " and bare
    // addresses shown as /32. The open-slot warning names whichever slots have no list.
    std::vector<const char*> start_lines;  // after the listen line, in order
    std::vector<Client_> clients;
  };
  const Case cases[] = {
      {"master limited to 127.0.0.2",
       {"--allow-master", "127.0.0.2/32"},
       {"[服务器] type1 槽位只接受来自 127.0.0.2/32 的连接", "[服务器] 警告：未设置允许地址，type2 槽位对任何地址开放"},
       {{"COORD", "127.0.0.1", false}, {"COORD", "127.0.0.2", true}, {"hand", "127.0.0.1", true}}},
      {"master in a /8, robot in a list of two",
       {"--allow-master", "127.0.0.0/8", "--allow-robot", "127.0.0.3", "--allow-robot", "127.0.0.4"},
       {"[服务器] type1 槽位只接受来自 127.0.0.0/8 的连接", "[服务器] type2 槽位只接受来自 127.0.0.3/32, 127.0.0.4/32 的连接"},
       {{"COORD", "127.0.0.1", true}, {"hand", "127.0.0.2", false}, {"hand", "127.0.0.4", true}}},
      {"robot limited, master open",
       {"--allow-robot", "127.0.0.2/32"},
       {"[服务器] type2 槽位只接受来自 127.0.0.2/32 的连接", "[服务器] 警告：未设置允许地址，type1 槽位对任何地址开放"},
       {{"hand", "127.0.0.1", false}, {"COORD", "127.0.0.5", true}}},
      {"no options: both slots open",
       {},
       {"[服务器] 警告：未设置允许地址，type1 和 type2 槽位对任何地址开放"},
       {{"COORD", "127.0.0.9", true}, {"hand", "127.0.0.1", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoCell cell;
    const int port = free_port();
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--keepalive-interval",
                                     "3600"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ServerProcess server(cell.path(), args);
    std::string expected = "服务器已启动，正在监听 127.0.0.1:" + std::to_string(port) + "...\n";
    for (const char* line : c.start_lines) expected += std::string(line) + "\n";
    // Waiting for the last start line, then checking that the output ends with the listen line
    // followed by these lines, proves they come in this order right after listening.
    server.wait_for_line(c.start_lines.back());
    EXPECT_TRUE(server.out().ends_with(expected)) << server.out();

    for (const Client_& k : c.clients) {
      Client client(port, k.source);
      client.send(k.first);
      const std::string who = peer(client, k.source);
      // Only "COORD" and "hand" are used, so anything other than COORD here means type2.
      const std::string slot = std::string(k.first) == "COORD" ? "type1" : "type2";
      if (k.admitted) {
        server.wait_for_line((slot == "type1" ? "[类型1]" : "[类型2]") + std::string(" 客户端 ") + who + " 连接成功");
      } else {
        // When only one slot is limited, the refusal comes after identification and names the slot
        // that was asked for.
        const std::string line = "拒绝 " + who + " 连接：地址不在 " + slot + " 的允许列表中";
        EXPECT_EQ(server.wait_for_line("拒绝 " + who), line);
        EXPECT_EQ(client.recv(), "") << who << ": closed without a word";
      }
    }
  }
}

// With both slots listed, a peer in neither list is closed at accept,
// before it could wait for identification.
TEST(Allowlist, APeerInNeitherListIsRefusedAtAccept) {
  DemoCell cell;
  const int port = free_port();
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--keepalive-interval",
                                     "3600", "--allow-master", "127.0.0.2", "--allow-robot", "127.0.0.3"});
  server.wait_for_line("[服务器] type2 槽位只接受来自");
  Client outsider(port, "127.0.0.9");  // sends nothing
  // The outsider sends nothing and still reads end-of-stream within 1 s, so it was closed at
  // accept rather than by the identification time-out.
  EXPECT_EQ(outsider.recv(1s), "") << "closed at once, not after the identification time-out";
  const std::string line = "[服务器] 拒绝 " + peer(outsider, "127.0.0.9") + " 连接：地址不在 type1 和 type2 的允许列表中";
  EXPECT_EQ(server.wait_for_line(line), line);
  Client master(port, "127.0.0.2");
  master.send("COORD");
  server.wait_for_line("[类型1] 客户端 " + peer(master, "127.0.0.2") + " 连接成功");
}

TEST(Allowlist, ABadRangeIsRefusedAtStartUp) {
  DemoCell cell;
  // A /33 prefix is out of range, so the server exits non-zero with the message on stderr and
  // never prints its listen line.
  ServerProcess server(cell.path(), {"--port", std::to_string(free_port()), "--allow-robot", "127.0.0.1/33"});
  EXPECT_NE(server.wait_exit(), 0);
  EXPECT_NE(server.err().find("invalid IPv4 address range '127.0.0.1/33'"), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("正在监听"), std::string::npos);
}

}  // namespace
}  // namespace kx71::testing
