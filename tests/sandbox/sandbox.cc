// The sandbox harness (see run.sh, which builds and runs this program by hand; CTest runs the one
// built in the tree). One process per case does what would otherwise take some forty program
// starts: the suite runs several hundred cases through it.
//
// Runs a command as root inside fresh network, mount and pid namespaces, chrooted into a private
// root: /usr read-only from the host, /etc an overlay over the host's (writes stay inside), and
// tmpfs trees for /var (with /var/hzn and /var/ossec), /tmp, /run, /root and /dev/shm (what a
// case leaves in shared memory, libfaketime's segments and semaphores among it, goes with the
// sandbox, and no case meets another's). The project tree and the test data are bound at their
// own paths. /.dockerenv does not exist inside, so the programs run exactly as on a host, with
// their real fixed paths, and never touch this machine's firewall or files.
// A build tree outside the project tree is made visible with --bind (the test rules pass the
// CMake binary directory); the directory of a COMMAND given by its absolute path is bound too.
//   hzn_sandbox [--bind DIR]... COMMAND [ARG...]
//
// Standalone on purpose (no project library): run.sh compiles it without a build tree.
#include <fcntl.h>
#include <ftw.h>
#include <linux/sched.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#ifndef HZN_SOURCE_DIR
#error "HZN_SOURCE_DIR names the project tree bound into the sandbox"
#endif

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

std::string dir_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void make_dirs(const std::string& path) {
  for (size_t at = 1;; ++at) {
    at = path.find('/', at);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + part);
    if (at == std::string::npos) return;
  }
}

void do_mount(const char* source, const std::string& target, const char* type, unsigned long flags,
              const char* data) {
  if (::mount(source, target.c_str(), type, flags, data) != 0) die("mount " + target);
}

// A read-only bind keeps the source's other flags: a remount that left them out would clear them.
void bind_read_only(const std::string& source, const std::string& target) {
  do_mount(source.c_str(), target, nullptr, MS_BIND, nullptr);
  struct statvfs st;
  if (::statvfs(target.c_str(), &st) != 0) die("statvfs " + target);
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  do_mount(nullptr, target, nullptr, flags, nullptr);
}

void tmpfs(const std::string& name, const std::string& target) {
  do_mount(name.c_str(), target, "tmpfs", 0, "mode=0755");
}

void loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) die("lo flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) die("lo up");
  ::close(fd);
}

int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The sandbox's first process (pid 1 of its namespace): builds the private root, then runs the
// command as its child, so that orphans are reaped.
[[noreturn]] void first_process(const std::string& scratch, const std::vector<std::string>& binds,
                                char** command) {
  // Until the command runs, a stop ends the set-up. As pid 1 nothing reaches us without a handler.
  struct sigaction sa {};
  sa.sa_handler = [](int) { ::_exit(143); };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  tmpfs("hzn-scratch", scratch);
  const std::string root = scratch + "/root";
  for (const char* d : {"/root", "/etc-upper", "/etc-work"}) make_dirs(scratch + d);
  for (const char* d : {"usr", "etc", "proc", "sys", "dev", "tmp", "run", "root", "var"})
    make_dirs(root + "/" + d);
  bind_read_only("/usr", root + "/usr");
  for (const char* d : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    const std::string host = std::string("/") + d;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
      if (n < 0) die("readlink " + host);
      target[n] = '\0';
      if (::symlink(target, (root + host).c_str()) != 0) die("symlink " + root + host);
    } else if (S_ISDIR(st.st_mode)) {
      make_dirs(root + host);
      bind_read_only(host, root + host);
    }
  }
  const std::string overlay =
      "lowerdir=/etc,upperdir=" + scratch + "/etc-upper,workdir=" + scratch + "/etc-work";
  do_mount("hzn-etc", root + "/etc", "overlay", 0, overlay.c_str());
  do_mount("/dev", root + "/dev", nullptr, MS_BIND | MS_REC, nullptr);
  do_mount("hzn-shm", root + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  do_mount("proc", root + "/proc", "proc", 0, nullptr);
  do_mount("sysfs", root + "/sys", "sysfs", 0, nullptr);
  for (const char* d : {"tmp", "run", "root", "var"}) tmpfs(std::string("hzn-") + d, root + "/" + d);
  if (::chmod((root + "/tmp").c_str(), 01777) != 0) die("chmod " + root + "/tmp");
  for (const char* d : {"hzn", "ossec", "log", "tmp", "lib/dpkg", "cache"}) make_dirs(root + "/var/" + d);
  tmpfs("hzn-var-hzn", root + "/var/hzn");
  tmpfs("hzn-var-ossec", root + "/var/ossec");
  if (is_dir("/var/lib/dpkg")) bind_read_only("/var/lib/dpkg", root + "/var/lib/dpkg");
  std::vector<std::string> bound;
  for (const auto& b : binds) {
    struct stat st;
    if (b.empty() || ::stat(b.c_str(), &st) != 0) continue;
    bool inside = false;
    for (const auto& d : bound) inside = inside || (b + "/").rfind(d + "/", 0) == 0;
    if (inside) continue;
    make_dirs(root + b);
    do_mount(b.c_str(), root + b, nullptr, MS_BIND, nullptr);
    bound.push_back(b);
  }
  loopback_up();
  if (::chroot(root.c_str()) != 0) die("chroot " + root);
  if (::chdir("/") != 0) die("chdir /");

  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const char* cwd = std::getenv("HZN_SANDBOX_CWD");
    const std::string dir = cwd != nullptr && *cwd != '\0' ? cwd : "/";
    if (::chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "sandbox: cannot change directory to %s: %s\n", dir.c_str(),
                   std::strerror(errno));
      ::_exit(125);
    }
    ::setenv("HOME", "/root", 1);
    ::setenv("PWD", dir.c_str(), 1);
    ::execvp(command[0], command);
    std::fprintf(stderr, "sandbox: %s: %s\n", command[0], std::strerror(errno));
    ::_exit(errno == ENOENT ? 127 : 126);
  }
  // A stop goes to the command; the sandbox then ends as stopped once the command has gone.
  bool stopped = false;
  for (;;) {
    siginfo_t info;
    if (::sigwaitinfo(&waited, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      ::kill(child, SIGTERM);
      stopped = true;
      continue;
    }
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == child) ::_exit(stopped ? 143 : status_code(status));
    }
  }
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// Waits up to `ms` for a signal of `set`; 0 when none came.
int wait_signal(const sigset_t& set, long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  siginfo_t info;
  const int got = ::sigtimedwait(&set, &info, ms < 0 ? nullptr : &ts);
  return got < 0 ? 0 : got;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "sandbox: must run as root\n");
    return 2;
  }
  std::vector<std::string> binds{HZN_SOURCE_DIR};
  const char* data = std::getenv("HZN_TESTDATA");
  binds.push_back(real_path(data != nullptr ? data : "/var/cache/hzn-testdata"));
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--bind") == 0; at += 2) binds.push_back(real_path(argv[at + 1]));
  if (at >= argc) {
    std::fprintf(stderr, "sandbox: no command\n");
    return 2;
  }
  char** command = argv + at;
  struct stat st;
  if (command[0][0] == '/' && ::stat(command[0], &st) == 0 && S_ISREG(st.st_mode))
    binds.push_back(dir_name(real_path(command[0])));

  // The scratch directory is made and removed out here: inside, it carries the sandbox's own
  // mounts, and only once the namespaces are gone is it an empty directory again. It goes on
  // every way out but SIGKILL: success, failure, and TERM, INT or HUP, which end the command
  // first: they go to the sandbox's first process, which hands them to the command; after two
  // seconds it is killed, and with it every process of the sandbox.
  char scratch_buf[] = "/tmp/hzn-sandbox.XXXXXX";
  if (::mkdtemp(scratch_buf) == nullptr) die("mkdtemp");
  const std::string scratch = scratch_buf;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
  ::setenv("HZN_IN_SANDBOX", "1", 1);
  ::setenv("HZN_SANDBOX_CWD", cwd, 1);
  ::setenv("HZN_SANDBOX_SCRATCH", scratch.c_str(), 1);

  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  const pid_t child = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr,
                nullptr));
  if (child < 0) {
    const int err = errno;
    ::rmdir(scratch.c_str());
    errno = err;
    die("clone");
  }
  if (child == 0) first_process(scratch, binds, command);

  int rc = 0;
  int status = 0;
  int stop = 0;
  for (;;) {
    const int sig = wait_signal(waited, -1);
    if (sig == SIGCHLD) {
      if (::waitpid(child, &status, WNOHANG) == child) {
        rc = status_code(status);
        break;
      }
    } else if (sig != 0) {
      stop = sig;
      break;
    }
  }
  if (stop != 0) {
    bool gone = false;
    for (int sig : {SIGTERM, SIGTERM, SIGTERM, SIGTERM, SIGKILL}) {
      ::kill(child, sig);
      const struct timespec end = [] {
        struct timespec t;
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_nsec += 500000000L;
        if (t.tv_nsec >= 1000000000L) ++t.tv_sec, t.tv_nsec -= 1000000000L;
        return t;
      }();
      for (;;) {
        if (::waitpid(child, &status, WNOHANG) == child) {
          gone = true;
          break;
        }
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long left = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
        if (left <= 0) break;
        wait_signal(waited, left);
      }
      if (gone) break;
    }
    if (!gone) ::waitpid(child, &status, 0);
    rc = stop == SIGTERM ? 143 : stop == SIGINT ? 130 : 129;
  }
  ::nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  return rc;
}
