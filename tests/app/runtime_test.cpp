// Ending the process while a statement of the page runs without end: the take-down stops it at
// once, and one that no interrupt reaches does not keep the process alive. Each run is a child of
// this test, of this build (the sanitizers' included), ended with SIGTERM as the session ends it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "app/runtime.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_bridge.h"
#include "bridges/sql_guard.h"
#include "migrations/migrations.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr int kStopped = 0;     // the statement was stopped and the take-down finished
constexpr int kNotStopped = 3;  // the take-down finished, but the statement answered otherwise

// The child: a runtime with the SQL bridge, whose limits no statement reaches, runs the query;
// SIGTERM, then the take-down the application does after its loop.
[[noreturn]] void child(const std::filesystem::path& dir, const std::string& query, int ready) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread: all of them leave it to sigwait
  Runtime runtime(AppHandle(dir), 1);
  runtime.dispatcher().add_bridge(make_sql_bridge(migrations::all(), "sqlite:invoice.db", sql::Limits{1h, 1h}));
  if (!runtime.dispatcher().setup_bridges()) ::_exit(2);
  std::mutex m;
  std::string answer = "<none>";
  runtime.dispatcher().invoke("bridge:sql.select", Json{{"db", "sqlite:invoice.db"}, {"query", query}},
                              [&](Result<Json> r) {
                                std::lock_guard lock(m);
                                answer = r ? std::string("<rows>") : r.error();
                              });
  (void)::write(ready, "r", 1);
  int sig = 0;
  sigwait(&term, &sig);
  runtime.shutdown();
  std::lock_guard lock(m);
  ::_exit(answer == sql::Guard::kClosingText ? kStopped : kNotStopped);
}

// How the child ended: its exit status, or -1 when it had not ended within the deadline (which
// only guards against a child that never ends).
int sigterm_while_running(const std::string& query) {
  testing::TempDir dir;
  int pipe[2];
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) child(dir.path(), query, pipe[1]);
  ::close(pipe[1]);
  pollfd ready{pipe[0], POLLIN, 0};
  char c = 0;
  EXPECT_EQ(::poll(&ready, 1, 120'000), 1) << "the child did not start";
  EXPECT_EQ(::read(pipe[0], &c, 1), 1);
  ::close(pipe[0]);
  ::kill(pid, SIGTERM);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const bool done = ::poll(&ended, 1, 120'000) == 1;
  ::close(pidfd);
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kEndless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) ";

TEST(Runtime, SigtermDuringARunawayStatementStopsItAndEndsTheProcess) {
  const std::pair<std::string_view, std::string> runaways[] = {
      {"an endless recursive CTE", kEndless + "SELECT count(*) FROM c"},
      {"large printfs without end", kEndless + "SELECT sum(length(printf('%.*c', 1000000, 'x'))) FROM c"},
      {"large zeroblobs without end", kEndless + "SELECT sum(length(zeroblob(100000000))) FROM c"},
      {"a cross join of large ranges",
       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r LIMIT 1000000) SELECT count(*) FROM r a, r b"},
  };
  for (const auto& [name, query] : runaways) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sigterm_while_running(query), kStopped);
  }
}

TEST(Runtime, AStatementNoInterruptReachesDoesNotKeepTheProcessAlive) {
  // One call of replace that compares a long pattern at every place of ten million characters:
  // no step of the statement comes until it has finished, minutes later.
  const std::string query =
      "SELECT length(replace(printf('%.*c', 10000000, 'a'), printf('%.*c', 1000000, 'a') || 'b', 'c'))";
  EXPECT_EQ(sigterm_while_running(query), kShutdownUnfinished);
}

}  // namespace
}  // namespace velmora
