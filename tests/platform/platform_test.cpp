// The platform layer on the platform it was built for (Linux natively,
// Windows under wine). The set-up helpers of these tests call the operating
// system directly: they arrange what the layer is then asked about.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_output.h"
#include "platform/durable_file.h"
#include "platform/dynamic_library.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/heap.h"
#include "platform/local_time.h"
#include "platform/process_signals.h"
#include "platform/processors.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace kx71::platform {
namespace {

namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kx71_platform_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(DynamicLibrary, LoadsAndFindsExportedFunctions) {
  DynamicLibrary lib = DynamicLibrary::open_or_throw(KX71_EXPORTING_LIBRARY);
  auto answer = reinterpret_cast<int (*)()>(lib.find_symbol("kx71_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(lib.find_symbol("kx71_no_such_function"), nullptr);

  // A moved-from library closes nothing; the new owner keeps it usable.
  DynamicLibrary moved = std::move(lib);
  auto again = reinterpret_cast<int (*)()>(moved.find_symbol("kx71_test_answer"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again(), 42);
}

TEST(DynamicLibrary, LoadsFromAFolderWithANonAsciiName) {
  const fs::path dir = scratch_dir("lib") / fs::path(u8"模型 目录");
  fs::create_directories(dir);
  const fs::path copy = dir / fs::path(KX71_EXPORTING_LIBRARY).filename();
  fs::copy_file(KX71_EXPORTING_LIBRARY, copy);
  DynamicLibrary lib = DynamicLibrary::open_or_throw(copy);
  EXPECT_NE(lib.find_symbol("kx71_test_answer"), nullptr);
}

TEST(DynamicLibrary, FailuresCarryThePlatformsMessage) {
  const fs::path dir = scratch_dir("bad");
  const fs::path text = dir / "not_a_library.dll";
  std::ofstream(text) << "this is text, not a shared library\n";
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {{"missing file", dir / "missing.dll"}, {"not a library", text}};
  for (const Case& c : cases) {
    try {
      DynamicLibrary::open_or_throw(c.path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const LibraryLoadError& e) {
      EXPECT_GT(std::string(e.what()).size(), 10u) << c.name << ": " << e.what();
    }
  }
}

TEST(DynamicLibrary, ThisModulesFolderHoldsTheTestProgram) {
  const fs::path dir = directory_of_this_module();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(dir.is_absolute()) << dir;
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir))
    found = found || entry.path().stem() == "platform_tests";
  EXPECT_TRUE(found) << dir;
}

// Sets the C runtime's time zone for this process.
void set_time_zone(const char* tz) {
#if defined(_WIN32)
  _putenv_s("TZ", tz);
  _tzset();
#else
  ::setenv("TZ", tz, 1);
  ::tzset();
#endif
}

TEST(LocalTime, FollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // Eight hours east of UTC (the cells' zone); in both runtimes' syntax.
  set_time_zone("CST-8");
  const std::time_t noon_utc = 1700000000 - 1700000000 % 86400 + 12 * 3600;
  const std::tm t = local_time(noon_utc);
  EXPECT_EQ(t.tm_hour, 20);
  EXPECT_EQ(t.tm_min, 0);
  set_time_zone("UTC0");
  EXPECT_EQ(local_time(noon_utc).tm_hour, 12);
  if (old) set_time_zone(saved.c_str());
}

// The lock belongs to the open file: a second taker is refused even inside
// the same process, and reads the holder's note; the holder gone, it is free.
TEST(FileLock, OneHolderAtATimeWhoseNoteTheOthersRead) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kx71-lock-" + std::to_string(current_process_id()));
  {
    std::string holder = "untouched";
    auto first = FileLock::try_acquire(path, "process 1\n", &holder);
    ASSERT_TRUE(first);
    EXPECT_EQ(holder, "untouched");
    EXPECT_FALSE(FileLock::try_acquire(path, "process 2\n", &holder));
    EXPECT_EQ(holder, "process 1\n");
    FileLock moved = std::move(*first);
    first.reset();  // the moved-from lock releases nothing
    EXPECT_FALSE(FileLock::try_acquire(path, "process 2\n", nullptr));
  }
  std::string holder;
  auto again = FileLock::try_acquire(path, "process 3", &holder);
  ASSERT_TRUE(again);
  EXPECT_EQ(holder, "");
  again.reset();
  std::ifstream text(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}), "process 3");  // the last holder's note
  text.close();
  std::filesystem::remove(path);
  EXPECT_THROW(FileLock::try_acquire(path / "no" / "such", "", nullptr), std::system_error);
}

// The file appears whole under its final name and replaces what was there;
// a write that fails leaves neither the temporary file nor the final name.
TEST(DurableFile, AppearsWholeOrNotAtAll) {
  const fs::path dir = scratch_dir("durable");
  const std::vector<unsigned char> bytes{'k', 'x', 0, 0xFF, '7', '1'};
  std::ofstream(dir / "final") << "old";
  write_file_durably(dir / "final.tmp", dir / "final", bytes);
  EXPECT_FALSE(fs::exists(dir / "final.tmp"));
  EXPECT_EQ(read_whole_file(dir / "final", bytes.size()), bytes);

  // The rename fails (no such folder): the temporary file goes too.
  EXPECT_THROW(write_file_durably(dir / "lost.tmp", dir / "no" / "such", bytes), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "lost.tmp"));
  EXPECT_FALSE(fs::exists(dir / "no"));
  // A temporary name that exists is never written over.
  std::ofstream(dir / "taken.tmp") << "someone else's";
  EXPECT_THROW(write_file_durably(dir / "taken.tmp", dir / "taken", bytes), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "taken"));
  EXPECT_EQ(fs::file_size(dir / "taken.tmp"), 14u);

  EXPECT_NO_THROW(sync_directory(dir));
  {  // A bare file name lives in the current folder, whose name is the empty path.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    EXPECT_NO_THROW(write_file_durably("bare.tmp", "bare", bytes));
    fs::current_path(before);
    EXPECT_EQ(read_whole_file(dir / "bare", bytes.size()), bytes);
  }
  EXPECT_THROW(sync_directory(dir / "no"), std::system_error);
  EXPECT_THROW(read_whole_file(dir / "final", bytes.size() - 1), std::length_error);
  EXPECT_THROW(read_whole_file(dir / "missing", 100), std::system_error);
  EXPECT_THROW(read_whole_file(dir, 100), std::system_error);
  EXPECT_EQ(read_whole_file(dir / "taken.tmp", 100).size(), 14u);
  fs::remove_all(dir);
}

#if !defined(_WIN32)
// Ctrl-C only sets the flag while the stop lives; then the handling from
// before (here: ignore) comes back.
TEST(CtrlCStop, InterruptSetsTheFlagWhileItLives) {
  const auto before = std::signal(SIGINT, SIG_IGN);
  std::atomic<bool> stop{true};
  {
    const CtrlCStop ctrl_c(stop);
    EXPECT_FALSE(stop.load());  // armed afresh
    std::raise(SIGINT);
    EXPECT_TRUE(stop.load());
  }
  stop = false;
  std::raise(SIGINT);  // ignored again; the test goes on
  EXPECT_FALSE(stop.load());
  std::signal(SIGINT, before);
}
#endif

// A freed image-sized block stays in the heap for the next check rather than
// going back to the system (to come again as page faults).
TEST(Heap, FreedLargeBlocksStayInTheProcess) {
  if (!keep_freed_memory()) GTEST_SKIP() << "this heap has no threshold to move";
#if defined(__GLIBC__)
  constexpr std::size_t kImage = std::size_t{48} << 20;
  auto* block = static_cast<char*>(std::malloc(kImage));
  ASSERT_NE(block, nullptr);
  std::fill(block, block + kImage, '\1');
  EXPECT_LT(mallinfo2().hblkhd, kImage) << "the block was mapped on its own";
  std::free(block);
  EXPECT_GE(mallinfo2().fordblks, kImage) << "the freed block left the heap";
#endif
}

TEST(Processors, CountFollowsTheAffinity) {
  const int all = available_processors();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  if (all < 2) GTEST_SKIP() << "one processor: nothing to restrict";
#if defined(_WIN32)
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  const DWORD_PTR lowest = process_mask & (~process_mask + 1);
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), lowest))
    GTEST_SKIP() << "the affinity cannot be set here";
  const int restricted = available_processors();
  ::SetProcessAffinityMask(::GetCurrentProcess(), process_mask);
#else
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int restricted = available_processors();
  ::sched_setaffinity(0, sizeof saved, &saved);
#endif
  EXPECT_EQ(restricted, 1);
  EXPECT_EQ(available_processors(), all);
}

// Points standard output at `file` for the life of the object.
class RedirectedStdout {
 public:
  explicit RedirectedStdout(const fs::path& file) {
    std::fflush(stdout);
#if defined(_WIN32)
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    handle_ = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle_);
#else
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
#endif
  }
  ~RedirectedStdout() {
#if defined(_WIN32)
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    ::CloseHandle(handle_);
#else
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
#endif
  }
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

 private:
#if defined(_WIN32)
  HANDLE saved_ = nullptr;
  HANDLE handle_ = nullptr;
#else
  int saved_ = -1;
#endif
};

TEST(ConsoleOutput, ARedirectedStreamGetsTheUtf8BytesUnchanged) {
  const fs::path file = scratch_dir("console") / "out.txt";
  const std::string text = "已检测,1,2.5,-3,X,15\n未检测到工件\r\nplain line\n";
  {
    RedirectedStdout redirect(file);
    write_std_stream(StdStream::out, text);
  }
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, text);
}

// A variable set while the process runs, in the operating system's
// environment (where a Python host's os.environ puts it), is seen: on Windows
// msvcrt's getenv() would not see it. Set-but-empty and unset stay apart; a
// value longer than the first buffer and a non-ASCII one come back whole.
TEST(Environment, SeesVariablesSetWhileTheProcessRuns) {
  const std::string long_value(300, 'x');
#if defined(_WIN32)
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KX71_ENV_TEST", L"v\u00e4lue"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KX71_ENV_EMPTY", L""));
  ASSERT_TRUE(::SetEnvironmentVariableA("KX71_ENV_LONG", long_value.c_str()));
  ::SetEnvironmentVariableW(L"KX71_ENV_UNSET", nullptr);
#else
  ASSERT_EQ(::setenv("KX71_ENV_TEST", "v\xc3\xa4lue", 1), 0);
  ASSERT_EQ(::setenv("KX71_ENV_EMPTY", "", 1), 0);
  ASSERT_EQ(::setenv("KX71_ENV_LONG", long_value.c_str(), 1), 0);
  ::unsetenv("KX71_ENV_UNSET");
#endif
  EXPECT_EQ(environment_variable("KX71_ENV_TEST"), std::optional<std::string>("v\xc3\xa4lue"));
  EXPECT_EQ(environment_variable("KX71_ENV_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(environment_variable("KX71_ENV_LONG"), std::optional<std::string>(long_value));
  EXPECT_EQ(environment_variable("KX71_ENV_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace kx71::platform
