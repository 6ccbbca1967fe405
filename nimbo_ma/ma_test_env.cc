// Gives every test program of this directory a private, empty cluster state directory, so
// that the lines the code under test logs land in a temporary store and nowhere else.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "test_util.h"

namespace {

class PrivateStateDir : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<ds_test::TempDir>();
    setenv("KC_STATE_DIR", dir_->path().c_str(), 1);
    unsetenv("KC_NODE");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<ds_test::TempDir> dir_;
};

const ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateStateDir);

}  // namespace
