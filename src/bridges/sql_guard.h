#pragma once
// What the page's own SQL may do on a connection of the "sql" bridge. The authorizer refuses what
// would reach native code, other files, the file's settings or the bridge's transactions, or
// would leave code in the file that later statements run, naming the reason where it can; the
// bridge's own statements (migrations, a batch's BEGIN and COMMIT) pass. Only what is prepared
// and run inside a PageStatements scope is the page's. Every page statement has a time limit, and
// once the connection closes every statement on it stops at its next step.
#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "base/owned.h"
#include "base/sqlite.h"

namespace velmora::sql {

// The longest text or blob a statement on the connection may make or store: twice the largest
// answer, so that a value too large to answer fails as that, while a function that would spend
// minutes making gigabytes (printf('%.*c', 999999999, 'x')) fails at once.
inline constexpr std::size_t kMaxValueBytes = 512u * 1024 * 1024;

// The widest field and longest precision a printf or format on the connection may ask for.
inline constexpr std::int64_t kMaxPrintfWidth = 10'000'000;

class Guard {
 public:
  explicit Guard(std::chrono::milliseconds statement_limit) : limit_(statement_limit) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // SQLite keeps the guard's address: it must stay where it is while the connection is open.
  void install(const sqlite::Database& db);
  // From any thread: every statement that runs on the connection from now on, the page's or the
  // bridge's own, stops at its next step.
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The error of a page statement stopped at its time limit, and of one stopped by the close.
  std::string time_limit_text() const;
  static constexpr std::string_view kClosingText = "The statement was stopped: the database is closing";

 private:
  friend class PageStatements;
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);
  static int progress(void* self);
  static void bounded_printf(sqlite3_context* context, int argc, sqlite3_value** argv);
  int pragma(const char* name, const char* value);
  int refuse(std::string why);

  std::chrono::milliseconds limit_;
  bool page_statement_ = false;                        // the page's own SQL is being prepared or run
  std::chrono::steady_clock::time_point deadline_{};  // of the page's statement that runs
  std::string refusal_;  // why the page's statement was refused or stopped, when the guard says why
  std::atomic<bool> stopped_{false};
  // Where SQLite's own printf does what bounded_printf lets through: a connection of its own,
  // with a statement per count of arguments.
  Owned<sqlite3, sqlite3_close_v2> printer_;
  std::map<int, Owned<sqlite3_stmt, sqlite3_finalize>> printer_calls_;
};

// Marks what is prepared and run while it lives as the page's, whatever way that ends; its first
// statement's time starts here.
class PageStatements {
 public:
  explicit PageStatements(Guard& g);
  ~PageStatements();
  PageStatements(const PageStatements&) = delete;
  PageStatements& operator=(const PageStatements&) = delete;

  // The next statement of a batch: its time starts now.
  void next_statement();
  // The error of a failed statement: the guard's reason when it refused or stopped one, else
  // SQLite's.
  std::string error(std::string sqlite_text) const;

 private:
  Guard& g_;
};

}  // namespace velmora::sql
