#pragma once
// A nats-server with JetStream for one test (or benchmark): a fresh store folder, listening on a
// free loopback port that is read back from its log, stopped by its PID. No GoogleTest needed.
//
//   auto server = velmora::testkit::NatsServer::start();
//   ASSERT_TRUE(server) << server.error();
//   client.connect(config_for((*server)->url()));
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace velmora::testkit {

class NatsServer {
 public:
  struct Options {
    // The text of a server configuration file (users, token, nkeys, tls ...); empty for none.
    std::string config;
    // Further command-line arguments.
    std::vector<std::string> args;
    bool jetstream = true;
    // A fixed port (to start a server again where a stopped one listened); -1 picks a free one.
    int port = -1;
    // The JetStream store; by default a folder of the server's own that goes with it. A store
    // given here outlives the server, so a restarted server keeps the stream.
    std::filesystem::path store;
  };

  static Result<std::unique_ptr<NatsServer>> start() { return start(Options{}); }

  static Result<std::unique_ptr<NatsServer>> start(const Options& options) {
    std::unique_ptr<NatsServer> server(new NatsServer());
    std::string templ = (std::filesystem::temp_directory_path() / "velmora-nats-XXXXXX").string();
    if (!mkdtemp(templ.data())) return fail("cannot create a folder for nats-server");
    server->dir_ = templ;
    server->log_ = server->dir_ / "server.log";

    std::vector<std::string> argv{"nats-server"};
    if (!options.config.empty()) {
      auto conf = server->dir_ / "server.conf";
      std::ofstream(conf) << options.config;
      argv.insert(argv.end(), {"-c", conf.string()});
    }
    if (options.jetstream) {
      auto store = options.store.empty() ? server->dir_ / "store" : options.store;
      argv.insert(argv.end(), {"-js", "-sd", store.string()});
    }
    argv.insert(argv.end(), {"-a", "127.0.0.1", "-p", std::to_string(options.port), "-l", server->log_.string()});
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return fail("cannot start nats-server");
    if (pid == 0) {
      // The server must not outlive a test that crashes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    server->pid_ = pid;

    static const std::regex kListening(R"(Listening for client connections on 127\.0\.0\.1:(\d+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = server->log_text();
      std::smatch m;
      if (std::regex_search(log, m, kListening) && log.find("Server is ready") != std::string::npos) {
        server->port_ = std::stoi(m[1].str());
        return server;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = -1;
        return fail("nats-server ended at start: " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("nats-server did not become ready: " + server->log_text());
  }

  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  pid_t pid() const { return pid_; }

  // Ends the server at once, as a crash of its machine would, and reaps it.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Ends the server (SIGTERM, then SIGKILL after five seconds) and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  NatsServer() = default;
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velmora::testkit
