#include "link/usb_slot_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "child_process.h"
#include "core/byte_cursor.h"
#include "core/shared_memory.h"
#include "api/startup.h"
#include "platform/named_shm.h"
#include "shared_mutex_holder.h"

namespace {

using namespace qdx;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough that only a release or an abandoned mutex can hand a slot over in these tests.
constexpr std::uint32_t kNeverStale = 600'000;

void unlink_slot_objects() {
  platform::shared_object_unlink(kUsbSlotMemoryName);
  platform::shared_object_unlink(kUsbSlotMutexName);
}

class usb_slot_lock_test : public ::testing::Test {
 protected:
  void SetUp() override {
    library_shutdown();
    unlink_slot_objects();
    library_startup();
    memory_ = std::make_unique<TSharedMemoryClass>(kUsbSlotMemoryName, kUsbSlotMemorySize,
                                                   kUsbSlotMutexName);
    ASSERT_TRUE(memory_->Open(1000));
  }
  void TearDown() override {
    memory_.reset();
    library_shutdown();
    unlink_slot_objects();
    library_startup();
  }
  // What another process sees in slot n.
  std::uint64_t owner_of(std::int32_t slot) const {
    byte_reader in(memory_->view().subspan(static_cast<std::size_t>(slot) * kUsbSlotBytes, 8),
                   byte_order::little);
    return in.u64();
  }
  bool memory_all_zero() const {
    for (std::uint8_t b : memory_->view())
      if (b != 0) return false;
    return true;
  }
  std::unique_ptr<TSharedMemoryClass> memory_;
};

// A child that takes the slot, says its owner id, and keeps the slot until told to release.
std::unique_ptr<child_process> holder(std::int32_t slot) {
  return std::make_unique<child_process>([slot](const child_channel& parent) {
    shared_slot_acquire(slot, kNeverStale, 5);
    parent.say(slot_owner_id());
    parent.hear();
    shared_slot_release(slot);
    parent.say(child_process::kReady);
    parent.hear();
  });
}

TEST_F(usb_slot_lock_test, OwnerIdsAreNeverZeroAndDifferBetweenProcesses) {
  EXPECT_EQ(slot_owner_id(), 0u);
  shared_slot_acquire(3, kNeverStale, 5);
  std::uint64_t mine = slot_owner_id();
  EXPECT_EQ(owner_of(3), mine);
  EXPECT_EQ(mine & 0xFFFFFFFFu, static_cast<std::uint32_t>(::getpid()));
  std::uint32_t high = static_cast<std::uint32_t>(mine >> 32);
  EXPECT_GE(high, 1u);
  EXPECT_LE(high, 0x7FFFFFFEu);
  shared_slot_release(3);
  EXPECT_EQ(owner_of(3), 0u);

  // Children forked from one parent in the same instant each make an id of their own.
  std::vector<std::unique_ptr<child_process>> children;
  for (int i = 0; i < 4; ++i) children.push_back(holder(10 + i));
  std::set<std::uint64_t> ids{mine};
  for (auto& c : children) {
    std::optional<std::uint64_t> id = c->next();
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, 0u);
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(usb_slot_lock_test, SlotsOutsideTheMemoryAreRefusedWithoutTouchingIt) {
  for (std::int32_t slot : {62, 63, 1000, -1}) {
    shared_slot_acquire(slot, kNeverStale, 25);
    shared_slot_release(slot);
    EXPECT_TRUE(memory_all_zero()) << slot;
  }
  // The last slot inside is a slot like any other.
  shared_slot_acquire(61, kNeverStale, 25);
  EXPECT_EQ(owner_of(61), slot_owner_id());
  shared_slot_release(61);
  EXPECT_EQ(owner_of(61), 0u);
}

TEST_F(usb_slot_lock_test, ReleasingAnotherOwnersSlotChangesNothing) {
  auto child = holder(1);
  std::optional<std::uint64_t> theirs = child->next();
  ASSERT_TRUE(theirs.has_value());
  shared_slot_release(1);
  EXPECT_EQ(owner_of(1), *theirs);
  shared_slot_acquire(2, kNeverStale, 5);
  shared_slot_release(1);
  EXPECT_EQ(owner_of(1), *theirs);
}

TEST_F(usb_slot_lock_test, WaiterTakesTheSlotOnceTheHolderReleases) {
  auto child = holder(1);
  std::optional<std::uint64_t> theirs = child->next();
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(owner_of(1), *theirs);
  // The child releases while this process is already polling.
  child_process releaser([&](const child_channel&) {
    ::usleep(150'000);
    child->send(1);
  });
  shared_slot_acquire(1, kNeverStale, 25);
  EXPECT_EQ(owner_of(1), slot_owner_id());
  EXPECT_EQ(child->next(), child_process::kReady);
  EXPECT_TRUE(child->alive());
}

TEST_F(usb_slot_lock_test, HolderKilledWhileHoldingBlocksOnlyForTheStaleTime) {
  auto child = holder(1);
  ASSERT_TRUE(child->next().has_value());
  child->kill();
  constexpr std::uint32_t kStaleMs = 200;
  auto start = steady_clock::now();
  shared_slot_acquire(1, kStaleMs, 5);
  // Counted from this process's own first look at the slot.
  EXPECT_GE(steady_clock::now() - start, milliseconds(kStaleMs));
  EXPECT_EQ(owner_of(1), slot_owner_id());
}

TEST_F(usb_slot_lock_test, MutexOfAKilledHolderIsTakenOver) {
  auto child = shared_mutex_holder(kUsbSlotMemoryName, kUsbSlotMemorySize, kUsbSlotMutexName);
  ASSERT_EQ(child->next(), child_process::kReady);
  child->kill();
  shared_slot_acquire(1, kNeverStale, 5);
  EXPECT_EQ(owner_of(1), slot_owner_id());
}

TEST_F(usb_slot_lock_test, GivesWayWhenTheMutexStaysHeld) {
  auto child = shared_mutex_holder(kUsbSlotMemoryName, kUsbSlotMemorySize, kUsbSlotMutexName);
  ASSERT_EQ(child->next(), child_process::kReady);
  auto start = steady_clock::now();
  shared_slot_acquire(1, kNeverStale, 5);
  EXPECT_GE(steady_clock::now() - start, milliseconds(kUsbSlotMutexTimeoutMs));
  // It goes on without the slot, and without having written it.
  EXPECT_EQ(owner_of(1), 0u);
  EXPECT_TRUE(child->alive());
}

TEST_F(usb_slot_lock_test, ASlotOfAHolderThatDiedIsFreeOnceNobodyElseUsesTheMemory) {
  // Neither the test's view nor the library of this process keeps the memory open.
  memory_.reset();
  library_shutdown();
  child_process crashed([](const child_channel& parent) {
    library_startup();
    shared_slot_acquire(kUsbEnumerationSlot, kNeverStale, 5);
    parent.say(slot_owner_id());
    parent.hear();
  });
  ASSERT_TRUE(crashed.next().has_value());
  crashed.kill();
  library_startup();
  auto start = steady_clock::now();
  shared_slot_acquire(kUsbEnumerationSlot, kNeverStale, 5);
  // At once: far sooner than the slot of a holder thought alive would go stale.
  EXPECT_LT(steady_clock::now() - start, milliseconds(kNeverStale / 20));
  memory_ = std::make_unique<TSharedMemoryClass>(kUsbSlotMemoryName, kUsbSlotMemorySize,
                                                 kUsbSlotMutexName);
  ASSERT_TRUE(memory_->Open(1000));
  EXPECT_EQ(owner_of(kUsbEnumerationSlot), slot_owner_id());
}

TEST_F(usb_slot_lock_test, MemoryCutShortByAnotherProcessDoesNotKillTheHolder) {
  shared_slot_acquire(2, kNeverStale, 5);
  ASSERT_EQ(::truncate(platform::shared_object_file(kUsbSlotMemoryName).c_str(), 0), 0);
  // Both touch the memory; it is grown back first.
  shared_slot_release(2);
  shared_slot_acquire(2, kNeverStale, 5);
  EXPECT_EQ(owner_of(2), slot_owner_id());
}

TEST_F(usb_slot_lock_test, LiveHolderIsTakenOverAfterTheEnumerationStaleTime) {
  auto child = holder(kUsbEnumerationSlot);
  std::optional<std::uint64_t> theirs = child->next();
  ASSERT_TRUE(theirs.has_value());
  auto start = steady_clock::now();
  shared_slot_acquire(kUsbEnumerationSlot, kUsbEnumerationStaleMs, kUsbEnumerationPollMs);
  EXPECT_GE(steady_clock::now() - start, milliseconds(kUsbEnumerationStaleMs));
  EXPECT_EQ(owner_of(kUsbEnumerationSlot), slot_owner_id());
  // The holder never refreshes its stamp, so it loses the slot while still working; its
  // release then leaves the new owner's id alone.
  EXPECT_TRUE(child->alive());
  child->send(1);
  EXPECT_EQ(child->next(), child_process::kReady);
  EXPECT_EQ(owner_of(kUsbEnumerationSlot), slot_owner_id());
}

}  // namespace
