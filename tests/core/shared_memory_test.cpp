#include "core/shared_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "api/startup.h"
#include "core/host_record.h"
#include "core/trace.h"
#include "platform/entropy.h"
#include "platform/named_shm.h"
#include "platform/process.h"
#include "qdxdsc/qdxdsc.h"
#include "shared_mutex_holder.h"

namespace {

using namespace qdx;

constexpr std::string_view kTestMap = "unit_map";
constexpr std::string_view kTestMutex = "unit_mutex";
constexpr std::uint32_t kTestMapSize = 256;

void unlink_all() {
  for (std::string_view name :
       {kOpenedInterfaceMapName, kOpenedInterfaceMutexName, kTestMap, kTestMutex})
    platform::shared_object_unlink(name);
}

// Every test starts as the first process on the machine: no map, no mutex.
class shared_memory_test : public ::testing::Test {
 protected:
  void SetUp() override { restart_fresh(); }
  void TearDown() override {
    library_shutdown();
    unlink_all();
    library_startup();
  }
  static void restart_fresh() {
    library_shutdown();
    unlink_all();
    library_startup();
  }
  static std::array<std::string, 4> slots() {
    std::array<std::string, 4> s;
    for (int i = 0; i < 4; ++i) s[i] = interface_slot_get(i + 1).str();
    return s;
  }
};

// Writes the bytes into a named object before any library code has opened it.
void plant_object(std::string_view name, std::size_t length, std::uint8_t fill) {
  std::string path = platform::shared_object_file(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> bytes(length, fill);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(shared_memory_test, RegistrationFillsTheFourSlotsAndDropsTheRest) {
  for (std::string_view text : {"POD-A", "POD-B", "POD-A", "POD-D", "POD-E"})
    register_open_interface(text);
  // The same text may be registered twice; the fifth finds no room.
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-A", "POD-B", "POD-A", "POD-D"}));
  for (int slot : {0, -1, 5, 1000}) EXPECT_TRUE(interface_slot_get(slot).empty()) << slot;
}

TEST_F(shared_memory_test, UnregisterClearsOwnSlotsThatContainTheTrimmedText) {
  struct row {
    const char* name;
    std::vector<std::string_view> registered;
    std::string_view removed;
    std::array<std::string, 4> left;
  };
  const row rows[] = {
      {"exact and substring", {"xxABCxx", "ABC", "ABD"}, "ABC", {"", "", "ABD", ""}},
      {"text is trimmed", {"ABC", "XYZ"}, "  ABC\t", {"", "XYZ", "", ""}},
      {"empty text does nothing", {"ABC"}, "", {"ABC", "", "", ""}},
      {"blank text does nothing", {"ABC"}, "   ", {"ABC", "", "", ""}},
      {"no match", {"ABC"}, "ABCD", {"ABC", "", "", ""}},
      {"twice registered, both cleared", {"P1", "P1"}, "P1", {"", "", "", ""}},
  };
  for (const row& r : rows) {
    restart_fresh();
    for (std::string_view text : r.registered) register_open_interface(text);
    unregister_open_interface(r.removed);
    EXPECT_EQ(slots(), r.left) << r.name;
  }
}

TEST_F(shared_memory_test, SlotTextsAreCutToFitWithTheirTerminator) {
  const std::string long_text(300, 'L');
  struct row {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const row rows[] = {
      {"short", "POD", 3},
      {"exactly 168", std::string(168, 'x'), 168},
      {"169 is cut", std::string(169, 'y'), 168},
      {"300 is cut", long_text, 168},
  };
  for (const row& r : rows) {
    interface_slot_set(r.text, 2);
    EXPECT_EQ(interface_slot_get(2).str(), r.text.substr(0, r.kept)) << r.name;
    // The slot after it is untouched.
    EXPECT_TRUE(interface_slot_get(3).empty()) << r.name;
  }
  interface_slot_set("", 2);
  EXPECT_TRUE(interface_slot_get(2).empty());
}

TEST_F(shared_memory_test, RawMapAccessStaysInsideTheMap) {
  EXPECT_EQ(shared_map_write("HELLO", 4000, 200), 4000);
  EXPECT_EQ(shared_map_read(4000, 200), "HELLO");
  // A text that runs into the end of the map is cut there.
  EXPECT_EQ(shared_map_write("ABCDEFGH", 4092, 100), 4092);
  EXPECT_EQ(shared_map_read(4092, 100), "ABCD");
  EXPECT_EQ(shared_map_write("X", 4096, 10), 0);
  EXPECT_EQ(shared_map_read(4096, 10), "");
  EXPECT_EQ(shared_map_write("X", 0xFFFFFFFFu, 10), 0);
}

TEST_F(shared_memory_test, AnotherProcessSeesTheSlotsAndOpensWithoutZeroing) {
  register_open_interface("POD-PARENT");
  child_process child([](const child_channel& parent) {
    // A process that loads the library now opens the existing map.
    library_shutdown();
    library_startup();
    parent.say(interface_slot_get(1) == std::string_view("POD-PARENT") ? 1 : 0);
    register_open_interface("POD-CHILD");
    parent.say(child_process::kReady);
    parent.hear();
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.next(), 1u);
  EXPECT_EQ(child.next(), child_process::kReady);
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-PARENT", "POD-CHILD", "", ""}));
}

TEST_F(shared_memory_test, UnregisterLeavesEntriesOfOtherProcesses) {
  child_process child([](const child_channel& parent) {
    register_open_interface("POD-7");
    parent.say(child_process::kReady);
    parent.hear();
  });
  ASSERT_EQ(child.next(), child_process::kReady);
  register_open_interface("POD-8");
  unregister_open_interface("POD");
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-7", "", "", ""}));
}

TEST_F(shared_memory_test, ProcessesRegisteringAtOnceNeverShareASlot) {
  // As many processes as slots, each holding at most one entry: every registration has room,
  // so one that cannot be found afterwards was overwritten by another process's claim.
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<child_process>> children;
  for (int i = 0; i < kInterfaceSlotCount; ++i) {
    children.push_back(std::make_unique<child_process>([i](const child_channel& parent) {
      const std::string text = "CHILD-" + std::to_string(i);
      parent.say(child_process::kReady);
      parent.hear();
      std::uint64_t lost = 0;
      for (int round = 0; round < kRounds; ++round) {
        register_open_interface(text);
        bool found = false;
        for (int slot = 1; slot <= kInterfaceSlotCount; ++slot)
          found = found || interface_slot_get(slot) == std::string_view(text);
        if (!found) ++lost;
        unregister_open_interface(text);
      }
      parent.say(lost);
    }));
  }
  for (auto& c : children) ASSERT_EQ(c->next(), child_process::kReady);
  for (auto& c : children) c->send(1);
  // Each round asks the registry under its lock six times; a loaded machine under the sanitizers
  // takes many seconds for them all.
  constexpr int kGenerousMs = 120'000;
  for (auto& c : children) EXPECT_EQ(c->next(kGenerousMs), 0u);
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"", "", "", ""}));
}

TEST_F(shared_memory_test, RegistryIsSilentWhenTheMapDoesNotOpen) {
  library_shutdown();
  unlink_all();
  // An object under the map's name that this code did not lay out.
  plant_object(kOpenedInterfaceMapName, kOpenedInterfaceMapSize + 64, 0xFF);
  library_startup();
  register_open_interface("POD");
  EXPECT_TRUE(interface_slot_get(1).empty());
  EXPECT_EQ(shared_map_write("X", 900, 169), 0);
  EXPECT_EQ(shared_map_read(900, 169), "");
}

TEST_F(shared_memory_test, TheFirstOpenerZeroesAMapNobodyPrepared) {
  plant_object(kTestMap, kTestMapSize, 0xAA);
  TSharedMemoryClass memory(kTestMap, kTestMapSize, kTestMutex);
  ASSERT_TRUE(memory.Open(1000));
  EXPECT_TRUE(memory.opened());
  EXPECT_TRUE(memory.open_attempted());
  std::span<std::uint8_t> view = memory.view();
  ASSERT_EQ(view.size(), kTestMapSize);
  for (std::uint8_t b : view) ASSERT_EQ(b, 0);
  view[10] = 0x5A;
  // A later opener finds the map prepared and keeps its bytes.
  TSharedMemoryClass second(kTestMap, kTestMapSize, kTestMutex);
  ASSERT_TRUE(second.Open(1000));
  EXPECT_EQ(second.view()[10], 0x5A);
  memory.Close();
  EXPECT_FALSE(memory.opened());
  EXPECT_FALSE(memory.open_attempted());
  EXPECT_TRUE(memory.view().empty());
}

TEST_F(shared_memory_test, MutexOfAHolderThatDiedIsTakenOver) {
  auto child = shared_mutex_holder(kTestMap, kTestMapSize, kTestMutex);
  ASSERT_EQ(child->next(), child_process::kReady);
  child->kill();
  TSharedMemoryClass memory(kTestMap, kTestMapSize, kTestMutex);
  EXPECT_TRUE(memory.Lock(1000));
  // Re-entrant on this thread, as a named mutex is.
  EXPECT_TRUE(memory.Lock(0));
  memory.Unlock();
  memory.Unlock();
}

TEST_F(shared_memory_test, LockTimesOutWhileALiveProcessHoldsTheMutex) {
  auto child = shared_mutex_holder(kTestMap, kTestMapSize, kTestMutex);
  ASSERT_EQ(child->next(), child_process::kReady);
  TSharedMemoryClass memory(kTestMap, kTestMapSize, kTestMutex);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(memory.Lock(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Unlocking what this process does not hold changes nothing.
  memory.Unlock();
  EXPECT_FALSE(memory.Lock(0));
  child->send(1);
  ASSERT_EQ(child->next(), child_process::kReady);
  EXPECT_TRUE(memory.Lock(1000));
  memory.Unlock();
}

// The library of this process closed (it holds no object open), so that children forked now
// inherit no user lock of it.
class without_this_process : public shared_memory_test {
 protected:
  void SetUp() override {
    shared_memory_test::SetUp();
    library_shutdown();
  }
};

TEST_F(without_this_process, EntriesOfProcessesThatDiedGoWithTheirLastUser) {
  // Four hosts register and crash; none unregisters.
  for (int i = 0; i < kInterfaceSlotCount; ++i) {
    child_process host([i](const child_channel& parent) {
      library_startup();
      register_open_interface("CRASHED-" + std::to_string(i));
      // Each finds the map as its crashed predecessors left it: started afresh, slot 1 free.
      parent.say(interface_slot_get(1) == std::string_view("CRASHED-" + std::to_string(i)));
      parent.hear();
    });
    ASSERT_EQ(host.next(), 1u) << i;
    host.kill();
  }
  library_startup();
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"", "", "", ""}));
  register_open_interface("POD-LIVE");
  EXPECT_EQ(interface_slot_get(1).view(), "POD-LIVE");
}

TEST_F(without_this_process, EntriesOfCrashedHostsMakeRoomForALiveOne) {
  child_process keeper([](const child_channel& parent) {
    library_startup();
    register_open_interface("POD-KEEPER");
    parent.say(child_process::kReady);
    parent.hear();
  });
  ASSERT_EQ(keeper.next(), child_process::kReady);
  // Three more hosts fill the registry and crash with their interfaces open.
  std::vector<std::unique_ptr<child_process>> crashed;
  for (int i = 0; i < kInterfaceSlotCount - 1; ++i) {
    crashed.push_back(std::make_unique<child_process>([i](const child_channel& parent) {
      library_startup();
      register_open_interface("POD-CRASHED-" + std::to_string(i));
      parent.say(child_process::kReady);
      parent.hear();
    }));
    ASSERT_EQ(crashed.back()->next(), child_process::kReady);
  }
  for (auto& c : crashed) c->kill();
  library_startup();
  // The map still holds them, but a listing shows only what is open.
  EXPECT_EQ(shared_map_read(interface_slot_offset(4), kInterfaceSlotSize), "POD-CRASHED-2");
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-KEEPER", "", "", ""}));
  register_open_interface("POD-LIVE");
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-KEEPER", "POD-LIVE", "", ""}));
}

TEST_F(without_this_process, EntriesStayWhileAnotherUserHasTheMapOpen) {
  child_process keeper([](const child_channel& parent) {
    library_startup();
    parent.say(child_process::kReady);
    parent.hear();
  });
  ASSERT_EQ(keeper.next(), child_process::kReady);
  child_process crashed([](const child_channel& parent) {
    library_startup();
    register_open_interface("CRASHED");
    parent.say(child_process::kReady);
    parent.hear();
  });
  ASSERT_EQ(crashed.next(), child_process::kReady);
  crashed.kill();
  library_startup();
  // As with the design's named objects: the map lives while it has a user.
  EXPECT_EQ(shared_map_read(interface_slot_offset(1), kInterfaceSlotSize), "CRASHED");
}

TEST_F(without_this_process, AMutexLeftNamingADeadThreadIsTakenOverAtOnce) {
  struct row {
    const char* name;
    bool another_user;
  };
  for (const row r : {row{"another process keeps it open", true}, row{"no other user", false}}) {
    unlink_all();
    std::unique_ptr<TSharedMemoryClass> watcher;
    if (r.another_user) {
      watcher = std::make_unique<TSharedMemoryClass>(kTestMap, kTestMapSize, kTestMutex);
      ASSERT_TRUE(watcher->Lock(1000));
      watcher->Unlock();
    }
    child_process holder([](const child_channel& parent) {
      TSharedMemoryClass memory(kTestMap, kTestMapSize, kTestMutex);
      bool held = memory.Lock(1000);
      // The kernel then cannot mark the mutex when this process ends: it goes on naming a
      // thread that no longer exists.
      ::syscall(SYS_set_robust_list, nullptr, 0);
      parent.say(held ? child_process::kReady : 0);
      parent.hear();
    });
    ASSERT_EQ(holder.next(), child_process::kReady) << r.name;
    holder.kill();
    TSharedMemoryClass memory(kTestMap, kTestMapSize, kTestMutex);
    // At once: far sooner than a wait for the lock's time-out, whatever the machine's load.
    constexpr std::uint32_t kLockWaitMs = 60000;
    for (int call = 0; call < 3; ++call) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(memory.Lock(kLockWaitMs)) << r.name << " call " << call;
      EXPECT_LT(std::chrono::steady_clock::now() - start,
                std::chrono::milliseconds(kLockWaitMs / 2))
          << r.name << " call " << call;
      memory.Unlock();
    }
  }
}

TEST_F(shared_memory_test, AMutexBlockZeroedUnderItsHolderNeitherHangsNorFails) {
  // In a child, so that a hang is seen as silence.
  child_process child([](const child_channel& parent) {
    auto memory = std::make_unique<TSharedMemoryClass>(kTestMap, kTestMapSize, kTestMutex);
    bool held = memory->Lock(1000) && memory->Lock(1000);
    int fd = ::open(platform::shared_object_file(kTestMutex).c_str(), O_RDWR);
    void* block = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    std::memset(block, 0, 64);
    memory->Unlock();
    memory.reset();
    parent.say(held && fd >= 0 ? child_process::kReady : 0);
  });
  EXPECT_EQ(child.next(5000), child_process::kReady);
}

TEST_F(shared_memory_test, ObjectsAreOwnerOnlyEvenWhenFoundLooser) {
  TSharedMemoryClass first(kTestMap, kTestMapSize, kTestMutex);
  ASSERT_TRUE(first.Open(1000));
  ASSERT_TRUE(first.Lock(1000));
  first.Unlock();
  for (std::string_view name : {kTestMap, kTestMutex}) {
    std::string file = platform::shared_object_file(name);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    TSharedMemoryClass second(kTestMap, kTestMapSize, kTestMutex);
    ASSERT_TRUE(second.Open(1000)) << name;
    ASSERT_TRUE(second.Lock(1000)) << name;
    second.Unlock();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(shared_memory_test, AMapCutShortByAnotherProcessDoesNotKillTheReader) {
  register_open_interface("POD-A");
  // Another process of the same user truncates the map under this one's mapping.
  child_process cutter([](const child_channel& parent) {
    parent.say(::truncate(platform::shared_object_file(kOpenedInterfaceMapName).c_str(), 0) == 0);
  });
  ASSERT_EQ(cutter.next(), 1u);
  // Touching the lost pages would fault; the registry finds the map grown back and empty.
  EXPECT_TRUE(interface_slot_get(1).empty());
  register_open_interface("POD-B");
  EXPECT_EQ(interface_slot_get(1).view(), "POD-B");
}

TEST_F(shared_memory_test, AnotherUserOfTheMachineHasARegistryOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOtherUser = 65534;
  register_open_interface("POD-FIRST-USER");
  child_process other([](const child_channel& parent) {
    library_shutdown();
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
      parent.say(0);
      return;
    }
    library_startup();
    register_open_interface("POD-OTHER-USER");
    parent.say(interface_slot_get(1) == std::string_view("POD-OTHER-USER") ? 1 : 2);
    parent.hear();
  });
  EXPECT_EQ(other.next(), 1u);
  EXPECT_EQ(slots(), (std::array<std::string, 4>{"POD-FIRST-USER", "", "", ""}));
}

// Each slot's owner: the process id and its start time, little-endian, after the slot's text.
void plant_owner(int slot, std::uint32_t pid, std::uint64_t start_time) {
  std::string bytes(12, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<char>(start_time >> (8 * i));
  ASSERT_NE(shared_map_write(bytes, interface_slot_offset(slot) + 172, 12), 0);
}

// Whichever process touches the registry next (registering, unregistering or listing it) frees
// the entries of processes that ended, so that what any of them reads is true.
TEST_F(shared_memory_test, AnEntryIsFreedOnlyWhenItsOwnerHasEnded) {
  const std::uint32_t self = platform::process_id();
  const std::uint64_t started = platform::process_start_time(self).value_or(0);
  ASSERT_NE(started, 0u) << "no start times on this system";
  child_process ended([](const child_channel&) {});
  const std::uint32_t gone = static_cast<std::uint32_t>(ended.pid());
  ASSERT_EQ(ended.join(), 0);
  const struct {
    const char* name;
    std::uint32_t pid;
    std::uint64_t start_time;
    bool kept;
  } owners[] = {
      {"a process that runs", self, started, true},
      {"no owner named", 0, 0, true},
      {"its id now names a process started later", self, started - 1, false},
      {"an id no process has", gone, started, false},
  };
  const struct {
    const char* name;
    void (*touch)();
    // Slot 1 once the old entry is freed.
    std::string_view freed;
  } touches[] = {
      {"a registration", [] { register_open_interface("POD-NEW"); }, "POD-NEW"},
      {"an unregistration", [] { unregister_open_interface("POD-NEW"); }, ""},
      {"a listing",
       [] {
         for (int slot = 1; slot <= kInterfaceSlotCount; ++slot) interface_slot_get(slot);
       },
       ""},
  };
  for (const auto& touch : touches) {
    for (const auto& owner : owners) {
      SCOPED_TRACE(std::string(touch.name) + ", " + owner.name);
      restart_fresh();
      interface_slot_set("POD-OLD", 1);
      plant_owner(1, owner.pid, owner.start_time);
      touch.touch();
      EXPECT_EQ(shared_map_read(interface_slot_offset(1), kInterfaceSlotSize),
                owner.kept ? "POD-OLD" : touch.freed);
    }
  }
}

std::vector<std::string>& heard() {
  static std::vector<std::string> lines;
  return lines;
}
std::uint8_t hear_status(const char* text) {
  heard().emplace_back(text);
  return 1;
}
void hear_trace(const char* text) {
  heard().emplace_back(std::string("trace:") + text);
}

// Another user makes this user's names first. In a directory every user may write (as
// /dev/shm) that keeps the registry from this user, and the host is told once which object and
// whose; in the user's own runtime directory nobody else can make a name.
TEST_F(shared_memory_test, AnotherUserMakingTheNamesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOtherUser = 65534;
  const struct {
    const char* name;
    mode_t directory_mode;
    std::vector<std::string_view> taken;
    std::vector<std::string_view> told;
  } rows[] = {
      {"the map's and the mutex's names in a shared directory", 01777,
       {kOpenedInterfaceMapName, kOpenedInterfaceMutexName}, {kOpenedInterfaceMapName}},
      {"the mutex's name in a shared directory", 01777, {kOpenedInterfaceMutexName},
       {kOpenedInterfaceMutexName}},
      {"both names in the user's own runtime directory", 0700,
       {kOpenedInterfaceMapName, kOpenedInterfaceMutexName}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string directory = (std::filesystem::temp_directory_path() / "qdxshmXXXXXX").string();
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    ASSERT_EQ(::chmod(directory.c_str(), r.directory_mode), 0);
    library_shutdown();
    platform::set_shared_object_directory(directory);
    std::vector<std::string> files;
    for (std::string_view name : r.taken) files.push_back(platform::shared_object_file(name));
    child_process other([&](const child_channel& parent) {
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) parent.say(99);
      std::uint64_t made = 0;
      for (const std::string& file : files) {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) ++made;
        if (fd >= 0) ::close(fd);
      }
      parent.say(made);
    });
    EXPECT_EQ(other.next(), r.told.empty() ? 0u : files.size());

    library_startup();
    qdx_host_callback_record host{};
    host.host_log_fn = hear_status;
    set_host_callbacks(&host);
    attach_trace_callback(hear_trace);
    register_open_interface("POD");
    EXPECT_EQ(interface_slot_get(1).view(), r.told.empty() ? "POD" : "");
    heard().clear();
    report_foreign_shared_objects();
    report_foreign_shared_objects();
    std::vector<std::string> expected;
    for (std::string_view name : r.told) {
      std::string line = "Warning - " + platform::shared_object_file(name) + " belongs to user " +
                         platform::user_name(kOtherUser) + " (65534); this process does not use it.";
      expected.push_back("U" + line + "\n");
      expected.push_back("trace:QDX:" + line);
    }
    std::vector<std::string> warnings;
    for (const std::string& line : heard())
      if (line.starts_with("UWarning") || line.starts_with("trace:QDX:Warning"))
        warnings.push_back(line);
    EXPECT_EQ(warnings, expected);
    detach_trace_callback();
    clear_host_callbacks();
    library_shutdown();
    platform::set_shared_object_directory("");
    std::filesystem::remove_all(directory);
    library_startup();
  }
}

TEST(shared_name_prefix, OnlyPlainNameCharactersAreAccepted) {
  std::string kept = platform::shared_name_prefix();
  for (std::string_view bad : {"a/b", "..\\x", "sp ace", "nl\n"})
    EXPECT_FALSE(platform::set_shared_name_prefix(bad)) << bad;
  EXPECT_EQ(platform::shared_name_prefix(), kept);
  // Every user of the machine has names of its own.
  EXPECT_EQ(platform::shared_object_file("VOZUVAVADI"), platform::shared_object_directory() + "/" +
                                                           kept + "VOZUVAVADI." +
                                                           std::to_string(::geteuid()));
}

}  // namespace
