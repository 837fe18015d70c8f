// A fixture base that gives each test a freshly started library.
#pragma once

#include <gtest/gtest.h>

#include "api/startup.h"

class fresh_library : public ::testing::Test {
 protected:
  void SetUp() override {
    qdx::library_shutdown();
    qdx::library_startup();
  }
};
