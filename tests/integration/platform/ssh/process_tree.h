#pragma once
// Freezing a server's session processes (SIGSTOP), so that its connections go silent while
// their TCP connections stay up: what a client sees of a path that died without a FIN. And what
// such a process has been sent meanwhile, so a test knows that its request is on the server's side.

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velnor::ssh::test {

// "R", "S", "T", ... of /proc/PID/stat, and the parent's pid; false if the process is gone.
inline bool readStat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return false;
  state = line[close + 2];
  parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return true;
}

// Every descendant of `server` (its listening process): the processes of its connections.
inline std::vector<pid_t> sessionProcesses(pid_t server) {
  std::map<pid_t, pid_t> parents;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
      char state = 0;
      pid_t parent = 0;
      if (pid > 0 && readStat(pid, state, parent)) parents[pid] = parent;
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == server) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The descendants of `server` whose command name is `name` ("sftp-server"): only this server's
// own, never those of other tests running as the same account.
inline std::vector<pid_t> sessionProcesses(pid_t server, const std::string& name) {
  std::vector<pid_t> out;
  for (pid_t pid : sessionProcesses(server)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) out.push_back(pid);
  }
  return out;
}

// Bytes waiting unread on descriptor `fd` of process `pid` (a pipe or a socket), or -1: what a
// stopped process has been sent and not yet taken. Needs root (or the right to trace `pid`).
inline int unreadBytes(pid_t pid, int fd) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  if (copy < 0) return -1;
  int n = -1;
  if (::ioctl(copy, FIONREAD, &n) != 0) n = -1;
  ::close(copy);
  return n;
}

// One IPv4 TCP socket of /proc/net/tcp: its ports, its state ("01" established, "0A"
// listening), the bytes that arrived and are not read yet, and its inode.
struct TcpRow {
  long localPort = 0;
  long remotePort = 0;
  std::string state;
  long unread = 0;
  unsigned long inode = 0;
};

inline std::vector<TcpRow> tcpRows() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<TcpRow> rows;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode)) {
      continue;
    }
    const auto localColon = local.find(':');
    const auto remoteColon = remote.find(':');
    const auto split = queues.find(':');
    if (localColon == std::string::npos || remoteColon == std::string::npos || split == std::string::npos) continue;
    rows.push_back({std::stol(local.substr(localColon + 1), nullptr, 16),
                    std::stol(remote.substr(remoteColon + 1), nullptr, 16), state,
                    std::stol(queues.substr(split + 1), nullptr, 16), inode});
  }
  return rows;
}

// Bytes that arrived over IPv4 TCP at local port `port` and are not read yet, summed over its
// connections (those still in a listener's backlog too): what a server that is stopped, or never
// accepts, has been sent.
inline long unreadAtPort(int port) {
  long total = 0;
  for (const auto& row : tcpRows()) {
    if (row.localPort == port && row.state != "0A") total += row.unread;
  }
  return total;
}

// The inodes of the sockets of process `pid` ("self": this one); none once it is gone.
inline std::set<unsigned long> socketInodes(const std::string& pid) {
  std::set<unsigned long> inodes;
  if (DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str())) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      const ssize_t n = ::readlinkat(own, e->d_name, target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
  }
  return inodes;
}

inline std::set<unsigned long> ownSocketInodes() { return socketInodes("self"); }

// This process's connections to remote port `port` that are still established: none once the
// server's FIN or reset has come in. Other processes' sockets are not counted: once a killed
// server's port is free, another test's connection may use it as its own end.
inline int establishedTo(int port) {
  const auto own = ownSocketInodes();
  int n = 0;
  for (const auto& row : tcpRows()) n += row.remotePort == port && row.state == "01" && own.count(row.inode) > 0;
  return n;
}

// Stops the processes and continues them when it goes (a stopped process would not act on the
// server fixture's SIGTERM). Thread safety: one thread.
class FrozenProcesses {
 public:
  explicit FrozenProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
    // The signal is asynchronous: wait until each one is really stopped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t p : pids_) {
      char state = 0;
      pid_t parent = 0;
      while (readStat(p, state, parent) && state != 'T' && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  ~FrozenProcesses() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  FrozenProcesses(const FrozenProcesses&) = delete;
  FrozenProcesses& operator=(const FrozenProcesses&) = delete;

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace velnor::ssh::test
