// The socket layer's interrupt hook: a signal that interrupts a blocking
// receive calls the hook, which may abandon the receive; without a hook the
// receive just resumes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "platform/process_signals.h"
#include "server/socket.h"

namespace kx71 {
namespace {

using namespace std::chrono_literals;

struct Abandoned {};  // not a std::exception, like the Python module's

std::atomic<int> g_hook_calls{0};
void abandoning_hook() {
  ++g_hook_calls;
  throw Abandoned{};
}

// A handler without SA_RESTART, so blocked calls return EINTR, as under a
// Python host.
class SignalWithoutRestart {
 public:
  SignalWithoutRestart() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~SignalWithoutRestart() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

struct Pair {
  Socket a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = Socket(fds[0]);
    b = Socket(fds[1]);
  }
};

// Signals `thread` until `done` is ready (a signal may land before the
// receive blocks).
template <typename T>
void signal_until_ready(std::thread& thread, std::future<T>& done) {
  for (int i = 0; i < 200 && done.wait_for(20ms) != std::future_status::ready; ++i) {
    pthread_kill(thread.native_handle(), SIGUSR1);
  }
}

TEST(InterruptHook, ItsThrowAbandonsTheReceive) {
  SignalWithoutRestart handler;
  Pair pair;
  g_hook_calls = 0;
  platform::set_interrupt_hook(abandoning_hook);
  std::promise<bool> abandoned;
  std::future<bool> done = abandoned.get_future();
  std::thread receiver([&] {
    try {
      pair.a.recv_or_throw(64);
      abandoned.set_value(false);
    } catch (const Abandoned&) {
      abandoned.set_value(true);
    }
  });
  signal_until_ready(receiver, done);
  if (done.wait_for(0ms) != std::future_status::ready) pair.b.send_all_or_throw("x");  // unblock it
  receiver.join();
  platform::set_interrupt_hook(nullptr);
  EXPECT_TRUE(done.get()) << "the receive went on after the hook threw";
  EXPECT_GE(g_hook_calls, 1);
}

TEST(InterruptHook, WithoutAHookTheReceiveResumes) {
  SignalWithoutRestart handler;
  Pair pair;
  std::promise<std::string> received;
  std::future<std::string> done = received.get_future();
  std::thread receiver([&] { received.set_value(pair.a.recv_or_throw(64)); });
  for (int i = 0; i < 10; ++i) {
    pthread_kill(receiver.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  pair.b.send_all_or_throw("hand");
  receiver.join();
  EXPECT_EQ(done.get(), "hand");
}

}  // namespace
}  // namespace kx71
