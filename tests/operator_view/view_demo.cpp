// Serves the operator view on a journal holding the demo check (and one
// check of each other outcome), for looking at the page in a browser:
//   kx71-view-demo [PORT]        (default 8071; Ctrl-C ends it)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "operator_view/view_fixture.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 8071;
  // Ctrl-C is taken by sigwait below; every thread started later inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kx71::testing::TempFolder dir;
  kx71::Journal journal(dir / "journal");
  kx71::testing::fill_demo_journal(journal);
  kx71::testing::FakeCell cell;
  kx71::OperatorView view(&journal, cell.provider(), {.listen = {.host = "127.0.0.1", .port = port}});
  std::printf("operator view: http://127.0.0.1:%d/\n", view.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
}
