#include "platform/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

extern char** environ;

namespace qdx::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

bool acceptable_address(std::string_view address) {
  bool web = address.starts_with("https://") || address.starts_with("http://");
  return web && std::none_of(address.begin(), address.end(), [](char c) {
           return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
         });
}

}  // namespace

bool open_web_page(std::string_view address) {
  if (!acceptable_address(address)) return false;
  std::string opener = kOpener;
  std::string argument(address);
  char* argv[] = {opener.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, kOpener, nullptr, nullptr, argv, environ) != 0) return false;
  // The opener hands the page to the browser and ends; waiting for it leaves no zombie.
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qdx::platform
