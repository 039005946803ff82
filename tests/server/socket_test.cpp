// Socket sends shared between threads: whole messages, bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/socket.h"

namespace kx71 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  Socket server;  // the accepted end, as the server holds it
  Socket client;
};

Pair connected_pair() {
  Socket listener = Socket::listen_or_throw("127.0.0.1", 0, 1);
  Socket client = Socket::connect_or_throw("127.0.0.1", listener.local_port());
  auto [accepted, addr] = listener.accept_or_throw();
  return {std::move(accepted), std::move(client)};
}

TEST(SocketSend, MessagesFromSeveralThreadsNeverInterleave) {
  Pair p = connected_pair();
  // Messages larger than what the kernel takes in one call, so that without
  // the send lock partial sends of different threads would mix.
  constexpr size_t kSize = 200'000;
  constexpr int kPerThread = 20;
  const std::string letters = "ABC";
  std::vector<std::thread> senders;
  for (char letter : letters) {
    senders.emplace_back([&, letter] {
      const std::string message(kSize, letter);
      for (int i = 0; i < kPerThread; ++i) p.server.send_all_or_throw(message);
    });
  }
  std::string got;
  while (got.size() < kSize * kPerThread * letters.size()) {
    std::string chunk = p.client.recv_or_throw(1 << 20);
    ASSERT_FALSE(chunk.empty());
    got += chunk;
  }
  for (auto& t : senders) t.join();
  for (size_t at = 0; at < got.size(); at += kSize) {
    const std::string_view block(got.data() + at, kSize);
    ASSERT_EQ(block.find_first_not_of(block[0]), std::string_view::npos) << "message at byte " << at << " is not whole";
  }
}

TEST(SocketSend, TimeOutBoundsTheWholeCallIncludingTheWaitForTheLock) {
  Pair p = connected_pair();
  constexpr auto kTimeout = 300ms;
  p.server.set_send_timeout(kTimeout);
  // The client never reads: a big send fills both buffers and times out.
  const std::string big(64 << 20, 'x');
  std::thread blocked([&] {
    const auto start = Clock::now();
    try {
      p.server.send_all_or_throw(big);
      ADD_FAILURE() << "a 64 MiB send to a peer that does not read should time out";
    } catch (const SocketError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("timed out")) << e.what();
    }
    EXPECT_LT(Clock::now() - start, kTimeout + 1500ms);  // slack for sanitizer builds
  });
  std::this_thread::sleep_for(100ms);  // the big send holds the lock by now
  // A small send first waits for the lock, then for room; both together stay
  // within its one time-out. It fails: the big send, cut part-way, shut the
  // connection down, or the lock did not come in time.
  const auto start = Clock::now();
  EXPECT_THROW(p.server.send_all_or_throw("PING"), SocketError);
  EXPECT_LT(Clock::now() - start, kTimeout + 1500ms);
  blocked.join();
}

// A send cut part-way by its time-out ends the stream right after the bytes
// that left, so the peer never sees a later message follow a torn one; a
// send that timed out before any byte left keeps the connection.
TEST(SocketSend, ASendCutPartWayShutsTheConnectionDown) {
  Pair p = connected_pair();
  p.server.set_send_timeout(200ms);
  const std::string big(64 << 20, 'x');
  std::string error;
  try {
    p.server.send_all_or_throw(big);
  } catch (const SocketError& e) {
    error = e.what();
  }
  const std::string prefix = "timed out after ";
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  const size_t sent = std::stoul(error.substr(prefix.size()));
  EXPECT_EQ(error, prefix + std::to_string(sent) + " of " + std::to_string(big.size()) +
                       " bytes; connection shut down");
  EXPECT_THROW(p.server.send_all_or_throw("later"), ConnectionClosed);

  std::string got;
  for (std::string chunk; !(chunk = p.client.recv_or_throw(1 << 20)).empty();) got += chunk;
  EXPECT_EQ(got.size(), sent) << "the stream ends right after the bytes that left";
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << "nothing after the cut";
}

TEST(SocketSend, ASendThatTimesOutBeforeAnyByteLeftKeepsTheConnection) {
  Pair p = connected_pair();
  p.server.set_send_timeout(200ms);
  // Fill the path with one-byte messages, which cannot be cut, until one
  // times out.
  size_t whole = 0;
  std::string error;
  for (; whole < 50'000'000 && error.empty(); ++whole) {
    try {
      p.server.send_all_or_throw("P");
    } catch (const SocketError& e) {
      error = e.what();
    }
  }
  ASSERT_EQ(error, "timed out");
  // Once the peer reads, the same connection carries more.
  std::thread reader([&] {
    std::string got;
    while (!got.ends_with("DONE")) {
      std::string chunk = p.client.recv_or_throw(1 << 20);
      if (chunk.empty()) break;
      got += chunk;
    }
    EXPECT_EQ(got, std::string(whole - 1, 'P') + "DONE");
  });
  p.server.set_send_timeout(0s);
  p.server.send_all_or_throw("DONE");
  reader.join();
}

TEST(SocketSend, CloseWakesAPendingReceiveAndLaterSendsFail) {
  Pair p = connected_pair();
  std::string got = "unset";
  std::thread receiver([&] { got = p.server.recv_or_throw(100); });
  std::this_thread::sleep_for(50ms);
  p.server.close();
  receiver.join();
  EXPECT_EQ(got, "");
  EXPECT_THROW(p.server.send_all_or_throw("-100"), SocketError);
}

}  // namespace
}  // namespace kx71
