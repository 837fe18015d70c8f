// Test programs start the library as the shared object's constructor would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "api/startup.h"
#include "platform/named_shm.h"
#include "platform/user_store.h"

namespace {

class library_environment : public ::testing::Environment {
 public:
  // Each test program names its cross-process objects apart, so that programs running side by
  // side never meet, and removes them when it ends.
  void SetUp() override {
    std::string prefix = "qdxtest" + std::to_string(::getpid()) + ".";
    qdx::platform::set_shared_name_prefix(prefix);
    // Programs the tests start (the host shell loading the library) inherit the same prefix, so
    // they never touch the machine's real registry and their objects are swept too.
    ::setenv("QDX_SHM_PREFIX", prefix.c_str(), 1);
    // The user's own store never leaks into a test; tests that need values point it at theirs.
    qdx::platform::set_user_store_path("/nonexistent/qdxdsc-test-store");
    // Datagrams (the scan's discovery broadcast among them) stay on this machine; the tests that
    // broadcast lift this inside a network namespace of their own.
    ::setenv("QDX_UDP_LOOPBACK_ONLY", "1", 1);
    qdx::library_startup();
  }
  void TearDown() override {
    qdx::library_shutdown();
    qdx::platform::shared_objects_unlink_prefixed();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new library_environment);
  return RUN_ALL_TESTS();
}
