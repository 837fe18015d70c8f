// Root passes every permission check on files; a test of a directory the user cannot write
// runs its thread without the capabilities that override them, and gets them back after.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Whom a test of the trust in files judges as. Root's own files pass, so under root that is
// nobody, whom a child or a command becomes, owning the test's files; a third user owns what
// is another user's. Otherwise the user who runs the test, and rows that need another user
// are skipped.
struct judging_user {
  static constexpr uid_t kNobody = 65534;
  static constexpr uid_t kThirdUser = 65533;
  bool become_nobody = ::geteuid() == 0;
  uid_t uid = become_nobody ? kNobody : ::geteuid();
  gid_t gid = become_nobody ? kNobody : ::getegid();
};

class file_permissions_in_force {
 public:
  file_permissions_in_force() {
    if (::geteuid() != 0) {
      in_force_ = true;
      return;
    }
    if (!get(saved_)) return;
    cap_data data[2] = {saved_[0], saved_[1]};
    data[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH) | bit(CAP_FOWNER));
    dropped_ = set(data);
    in_force_ = dropped_;
  }
  ~file_permissions_in_force() {
    if (dropped_) set(saved_);
  }
  file_permissions_in_force(const file_permissions_in_force&) = delete;
  file_permissions_in_force& operator=(const file_permissions_in_force&) = delete;

  // False when the checks could not be put in force (root without the right to drop them).
  bool in_force() const { return in_force_; }

 private:
  using cap_data = __user_cap_data_struct;
  static std::uint32_t bit(int capability) { return 1u << capability; }
  static bool get(cap_data (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool set(cap_data (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  cap_data saved_[2]{};
  bool dropped_ = false;
  bool in_force_ = false;
};
