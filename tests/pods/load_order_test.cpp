// Where the driver libraries come from: a copy of a small program that starts the library runs
// in a folder of its own, with library copies beside it and in a folder on the search path.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kOutputWaitMs = 60000;
constexpr int kExitWaitSteps = 6000;
constexpr useconds_t kExitWaitStepUs = 10000;

enum class lib { ftdi, ftdi_incomplete, osbdm, libusb };

struct placed {
  lib which;
  const char* name;
};

fs::path source_of(lib which) {
  switch (which) {
    case lib::ftdi:
      return QDX_SIM_FTDI_LIBRARY;
    case lib::ftdi_incomplete:
      return QDX_SIM_FTDI_INCOMPLETE_LIBRARY;
    case lib::osbdm:
      return QDX_SIM_OSBDM_LIBRARY;
    case lib::libusb:
      return QDX_SIM_LIBUSB_LIBRARY;
  }
  return {};
}

const char* file_name_of(lib which) {
  switch (which) {
    case lib::ftdi:
    case lib::ftdi_incomplete:
      return "ZIVIVO1.dll";
    case lib::osbdm:
      return "DODUROVO1.DLL";
    case lib::libusb:
      return "libusb0.dll";
  }
  return "";
}

void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// Runs the probe with LD_LIBRARY_PATH set; its output, or empty when it did not end well within
// the time allowed.
std::string run_probe(const fs::path& probe, const fs::path& search) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("LD_LIBRARY_PATH", search.c_str(), 1);
    ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, kOutputWaitMs) > 0) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The output ends before the program has quite finished; it is given a bounded while.
  for (int wait = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++wait) {
    if (wait == kExitWaitSteps) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    ::usleep(kExitWaitStepUs);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

class load_order_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qdx-load-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// Which folder a probe line names ("own", "search" or "" for none) and whether it was usable.
struct outcome {
  std::string folder;
  int usable = 0;
  bool operator==(const outcome&) const = default;
};

outcome read_line(const std::string& output, const std::string& key, const fs::path& own,
                  const fs::path& search) {
  std::istringstream in(output);
  std::string word;
  while (in >> word) {
    if (word != key) continue;
    outcome o;
    in >> o.usable;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (!rest.empty()) {
      fs::path dir = fs::canonical(rest).parent_path();
      o.folder = dir == own ? "own" : dir == search ? "search" : dir.string();
    }
    return o;
  }
  return {"missing", -1};
}

TEST_F(load_order_test, beside_the_library_first_then_by_name) {
  struct order_case {
    const char* name;
    std::vector<lib> own;
    std::vector<lib> search;
    outcome ftdi;
    outcome osbdm;
  };
  const order_case cases[] = {
      {"beside the library wins",
       {lib::ftdi, lib::osbdm, lib::libusb},
       {lib::ftdi, lib::osbdm, lib::libusb},
       {"own", 1},
       {"own", 1}},
      {"by name through the search path", {}, {lib::ftdi, lib::osbdm, lib::libusb}, {"search", 1},
       {"search", 1}},
      {"an incomplete library beside it gives way to the one by name",
       {lib::ftdi_incomplete},
       {lib::ftdi},
       {"search", 1},
       {"", 0}},
      {"an incomplete library alone is released", {lib::ftdi_incomplete}, {}, {"", 0}, {"", 0}},
      {"without libusb the driver library is not loaded", {lib::osbdm}, {}, {"", 0}, {"", 0}},
      {"libusb by name, the driver library beside", {lib::osbdm}, {lib::libusb}, {"", 0},
       {"own", 1}},
  };
  int n = 0;
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path own = root_ / ("own" + std::to_string(n));
    fs::path search = root_ / ("search" + std::to_string(n));
    ++n;
    fs::create_directories(own);
    fs::create_directories(search);
    for (lib l : c.own) place(source_of(l), own / file_name_of(l));
    for (lib l : c.search) place(source_of(l), search / file_name_of(l));
    place(QDX_LOAD_PROBE, own / "load_probe");
    std::string output = run_probe(own / "load_probe", search);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(read_line(output, "ftdi", own, search), c.ftdi) << output;
    EXPECT_EQ(read_line(output, "osbdm", own, search), c.osbdm) << output;
  }
}

}  // namespace
