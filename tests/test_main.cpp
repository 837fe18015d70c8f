// Test programs start the library as the shared object's constructor would.
#include <gtest/gtest.h>

#include "core/startup.h"

namespace {

class library_environment : public ::testing::Environment {
 public:
  void SetUp() override { qdx::library_startup(); }
  void TearDown() override { qdx::library_shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new library_environment);
  return RUN_ALL_TESTS();
}
