#pragma once
// The kinds of damage a file that a program reads can come to, made at its path with shell lines,
// for the tests of the readers: what each reader does with each kind.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hzn_testing {

struct TDamage {
  std::string name;
  // Shell lines that replace what is at the path by the damaged file.
  std::string shell;
  // The file is still a regular file within the bound that the reader may open: what is damaged
  // is its content.
  bool content = false;
  // Only a reader without the power to pass over file permissions fails to open it (tests run as
  // root): read it within WithoutFileRights.
  bool unreadable = false;
};

// Cut short after its first 20 bytes, text garbage, NUL bytes, empty, a FIFO, a directory, a link
// to /dev/zero, a sparse file of `over_bound` bytes, and a file of mode 0. The cut takes what is
// at the path when the line runs.
inline std::vector<TDamage> DamagesOf(const std::string& path, size_t over_bound) {
  const std::string clear = "rm -rf " + path + " && ";
  return {
      {"cut", "head -c 20 " + path + " > " + path + ".cut && mv " + path + ".cut " + path, true},
      {"garbage", clear + "printf 'garbage {[ not what belongs here\\n' > " + path, true},
      {"NUL bytes", clear + "head -c 64 /dev/zero > " + path, true},
      {"empty", clear + ": > " + path, true},
      {"FIFO", clear + "mkfifo " + path},
      {"directory", clear + "mkdir " + path},
      {"link to /dev/zero", clear + "ln -s /dev/zero " + path},
      {"huge", clear + "truncate -s " + std::to_string(over_bound) + " " + path},
      {"unreadable", "chmod 0 " + path, false, true},
  };
}

// Runs f with the calling thread unable to pass over file permissions, as a process of another
// user would be; children it starts as root regain the power when they execute a program.
inline void WithoutFileRights(const std::function<void()>& f) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2];
  syscall(SYS_capget, &header, caps);
  __user_cap_data_struct reduced[2] = {caps[0], caps[1]};
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  syscall(SYS_capset, &header, reduced);
  f();
  syscall(SYS_capset, &header, caps);
}

}  // namespace hzn_testing
