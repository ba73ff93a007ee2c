#pragma once
// Fixtures for the schema tests: temp folders, databases built to a given version, the bridge
// called the way the page calls it, and the real executables run as child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support/bridge_call.h"
#include "support/database.h"
#include "support/devhost_http.h"
#include "support/temp_dir.h"

namespace velmora::testing {

namespace fs = std::filesystem;
inline std::span<const migrations::Migration> up_to(std::int64_t version) {
  const auto& all = migrations::all();
  return std::span(all).first(static_cast<std::size_t>(version));
}

inline sqlite::Database open_at(const fs::path& file, std::int64_t version) {
  auto db = sql::open_migrated(file, up_to(version));
  if (!db) ADD_FAILURE() << "cannot build the database: " << db.error();
  return db ? std::move(*db) : sqlite::Database();
}

inline std::int64_t recorded_versions(const fs::path& file) {
  auto db = sqlite::Database::open(file);
  if (!db) return -1;
  auto r = db->select("SELECT count(*) AS n FROM _velmora_migrations");
  return r ? (*r)[0]["n"].get<std::int64_t>() : -1;
}

// ---- child processes

struct Outcome {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out, err;
};

class Child {
 public:
  // env: entries to set (an empty value unsets the variable).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out_ = o[0];
    err_ = e[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      wait(std::chrono::seconds(5));
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard output until a line is complete.
  std::optional<std::string> first_line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (outcome_.out.find('\n') == std::string::npos) {
      if (!pump(until)) return std::nullopt;
    }
    return outcome_.out.substr(0, outcome_.out.find('\n'));
  }

  // Waits for the end, collecting both outputs; kills the child when the time runs out.
  Outcome wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pump(until)) {
    }
    // The pipes close while the child exits; it becomes waitable a moment later.
    int st = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
      ::usleep(10'000);
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      outcome_.status = -1;
    } else {
      outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    reaped_ = true;
    return outcome_;
  }

  void terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

 private:
  // One read from whichever pipe has data; false once both are closed or the time is up.
  bool pump(std::chrono::steady_clock::time_point until) {
    if (out_ < 0 && err_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  Outcome outcome_;
};

inline std::string binary(std::string_view name) { return std::string(VELMORA_BINARY_DIR) + "/" + std::string(name); }

}  // namespace velmora::testing
