#pragma once
// One open database of the "sql" bridge: its connection belongs to one serial worker, so the
// calls on it keep their order, never overlap, and never hold up the thread that makes them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/serial_worker.h"
#include "base/sqlite.h"
#include "bridges/bridge.h"
#include "bridges/sql_bridge.h"
#include "bridges/sql_guard.h"

namespace velmora::sql {

class Connection {
 public:
  using Job = std::function<Result<Json>(Connection&)>;

  // A page statement runs for at most `limits.statement`; a held write that receives no call to
  // end it for `limits.hold` is rolled back.
  Connection(std::string url, std::filesystem::path file, Limits limits);
  // Runs what is queued, then closes the database and joins the worker.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the worker; the connection, when given, is the worker's from here on.
  void start(std::optional<sqlite::Database> db);

  // Runs the job on the worker in its turn and answers its result; once the connection has been
  // closed, answers at once that the database is not loaded. While a write is held (see hold),
  // the job that carries its token runs as soon as it comes, and every other waits behind the
  // write until that job has ended it or the write has been given up.
  void post(Job job, Reply reply, std::uint64_t token = 0);
  // Runs the jobs queued so far, then closes the database and ends the worker: a held write is
  // rolled back at once, and the statement that runs, and every one after it, is stopped at its
  // next step. The reply, when given, answers true once the database is closed.
  void post_quit(Reply reply = {});
  // The page that posted the jobs so far has gone (a reload): a write it holds open, or comes to
  // hold, is rolled back at once.
  void page_replaced();
  // The database is closed and the worker has ended.
  bool finished() const { return worker_.finished(); }

  const std::string& url() const { return url_; }
  const std::filesystem::path& file() const { return file_; }

  // The rest is the worker's only, called from the jobs.
  void adopt(sqlite::Database db);
  Result<const sqlite::Database*> database() const;
  bool is_open() const { return static_cast<bool>(db_); }
  const std::string& open_error() const { return open_error_; }
  void set_open_error(std::string text) { open_error_ = std::move(text); }
  std::string not_loaded() const { return "database " + url_ + " is not loaded"; }
  Guard& guard() { return guard_; }

  // Keeps the transaction open once the job that began it has answered: a write the page commits
  // with the rows that describe it, through a later job with the token answered here.
  std::uint64_t hold(sqlite::Transaction tx);
  // The held transaction of this token, taken out of the connection; none when it was given up.
  std::optional<sqlite::Transaction> take_held(std::uint64_t token);

 private:
  struct Pending {
    Job job;
    Reply reply;
    std::uint64_t page;  // the page that posted it
  };
  void run(const Pending& p);
  // After each job: while it left a write held, runs the job that ends it, or gives the write up.
  void wait_while_held();
  void close();
  static void deliver(const Reply& reply, Result<Json> result);

  std::string url_;
  std::filesystem::path file_;
  std::chrono::milliseconds hold_limit_;
  std::uint64_t running_page_ = 0;  // of the job that runs
  sqlite::Database db_;
  Guard guard_;
  std::string open_error_;
  // Declared after db_: destroyed (rolled back) before the database closes.
  std::optional<sqlite::Transaction> held_;
  std::uint64_t next_token_ = 1;
  std::chrono::steady_clock::time_point held_until_{};

  std::mutex mutex_;  // guards what callers and the worker share: the members below
  std::condition_variable wake_;
  std::uint64_t held_token_ = 0;   // the token of the held write; 0 while none is held
  std::uint64_t held_page_ = 0;    // the page that holds it
  std::optional<Pending> ending_;  // the job with that token, once it has come
  std::uint64_t page_ = 0;         // the page that posts now
  bool closing_ = false;           // a quit has been posted
  sqlite3* live_ = nullptr;        // the open connection, for sqlite3_interrupt from the caller

  // Last: joined before the rest goes away.
  SerialWorker worker_;
};

}  // namespace velmora::sql
