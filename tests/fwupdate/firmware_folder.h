// A temporary folder of the test's own standing for the user's ($XDG_RUNTIME_DIR, which the
// library takes as its private temporary folder), with the update's firmware folder in it. The
// environment is put back and the folder removed at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qdx::test {

class private_firmware_folder {
 public:
  private_firmware_folder() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    std::string pattern = (std::filesystem::temp_directory_path() / "qdxrun.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    root_ = made != nullptr ? made : "";
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::mkdir((root_ + "/tarvosk").c_str(), 0700);
    ::mkdir(firmware().c_str(), 0700);
  }
  ~private_firmware_folder() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  private_firmware_folder(const private_firmware_folder&) = delete;
  private_firmware_folder& operator=(const private_firmware_folder&) = delete;

  std::string firmware() const { return root_ + "/tarvosk/firmware"; }
  void put(const std::string& name) const {
    const std::string path = firmware() + "/" + name;
    std::ofstream(path) << "image";
    ::chmod(path.c_str(), 0644);
  }

 private:
  std::optional<std::string> saved_;
  std::string root_;
};

}  // namespace qdx::test
