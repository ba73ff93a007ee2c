// "sql": the page's SQLite access. Each open database gets its own worker thread, so calls on
// one database keep their order and the main thread never waits on a query.
#include "bridges/sql_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <charconv>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/args.h"
#include "bridges/core_bridges.h"

namespace velmora {

namespace sql {

Result<std::string> database_file_name(std::string_view url) {
  constexpr std::string_view scheme = "sqlite:";
  auto refuse = [&](std::string_view why) {
    return fail("Invalid database URL " + std::string(url) + ": " + std::string(why));
  };
  if (!url.starts_with(scheme)) return refuse("only sqlite: URLs are supported");
  std::string_view name = url.substr(scheme.size());
  if (name.empty()) return refuse("no file name");
  if (name == "." || name == "..") return refuse("not a file name");
  // The name always resolves inside the data folder: nothing from the page names a path.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return refuse("only a plain file name in the application data folder is accepted");
  if (name.find('\0') != std::string_view::npos) return refuse("the name holds a NUL character");
  return std::string(name);
}

Result<void> lock_down(const sqlite::Database& db) {
  struct Setting {
    int op;
    int value;
    const char* what;
  };
  constexpr Setting settings[] = {
      {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "FTS3 tokenizer registration"},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading"},
      {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "the trusted schema"},
  };
  for (const auto& s : settings) {
    int now = -1;
    if (sqlite3_db_config(db.get(), s.op, s.value, &now) != SQLITE_OK || now != s.value)
      return fail(std::string("cannot switch ") + s.what + (s.value ? " on" : " off") + ": " + db.error());
  }
  return {};
}

Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list) {
  auto db = sqlite::Database::open(file, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return fail("Failed to open database " + file.string() + ": " + db.error());
  if (auto r = lock_down(*db); !r) return fail("Failed to open database " + file.string() + ": " + r.error());
  // The sync commands open their own connections on the same file.
  if (auto r = db->select("PRAGMA journal_mode = WAL"); !r)
    return fail("Failed to open database " + file.string() + ": " + r.error());
  // A database without registered migrations gets no bookkeeping either.
  if (list.empty()) return db;
  if (auto r = migrations::apply(*db, list); !r) return fail(r.error());
  return db;
}

}  // namespace sql

namespace {

// Per-connection state the authorizer reads; lives at a fixed address for SQLite's callback.
struct Guard {
  bool page_statement = false;  // the page's own SQL is being prepared or run
  std::string refusal;          // why the authorizer refused the page's statement, when it says why

  int refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    return SQLITE_DENY;
  }
};

// Sets the guard while the page's SQL is prepared and run, whatever way that ends.
class PageStatements {
 public:
  explicit PageStatements(Guard& g) : g_(g) {
    g_.page_statement = true;
    g_.refusal.clear();
  }
  ~PageStatements() { g_.page_statement = false; }
  PageStatements(const PageStatements&) = delete;
  PageStatements& operator=(const PageStatements&) = delete;

  // The error of a failed statement: the authorizer's reason when it refused one, else SQLite's.
  std::string error(std::string sqlite_text) const {
    return g_.refusal.empty() ? std::move(sqlite_text) : g_.refusal;
  }

 private:
  Guard& g_;
};

// The pragmas the interface and its tests read, and whether the one value after the name is an
// argument of the read (a table, a limit) or the assignment of a setting. Any other pragma, and
// any of these set to a value, is refused, naming it.
struct ReadablePragma {
  std::string_view name;
  bool takes_argument;
};
constexpr ReadablePragma kReadablePragmas[] = {
    {"data_version", false}, {"foreign_key_check", true}, {"integrity_check", true},
    {"table_info", true},    {"user_version", false},
};

std::string readable_pragmas() {
  std::string list;
  for (std::size_t i = 0; i < std::size(kReadablePragmas); ++i) {
    if (i) list += i + 1 == std::size(kReadablePragmas) ? " and " : ", ";
    list += kReadablePragmas[i].name;
  }
  return list;
}

int page_pragma(Guard& guard, const char* name, const char* value) {
  if (!name) return SQLITE_DENY;
  // A writable schema lets a statement corrupt the database file beyond repair.
  if (sqlite3_stricmp(name, "writable_schema") == 0) return SQLITE_DENY;
  for (const auto& p : kReadablePragmas) {
    if (sqlite3_stricmp(name, std::string(p.name).c_str()) != 0) continue;
    if (value && !p.takes_argument)
      return guard.refuse("PRAGMA " + std::string(name) +
                          " is not allowed with a value: the page reads pragmas but never sets them");
    return SQLITE_OK;
  }
  // Any other pragma may change how the file is locked, written or checked (locking_mode,
  // journal_mode, foreign_keys, schema_version, temp_store_directory, mmap_size ...).
  return guard.refuse("PRAGMA " + std::string(name) + " is not allowed: the page may read only the pragmas " +
                      readable_pragmas());
}

int authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* guard = static_cast<Guard*>(user);
  // ATTACH would let a statement open a file anywhere; the page's files stay in the data folder.
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  // It answers the address of a tokenizer, and with a second argument installs one at any
  // address: a way into native code. Refused in every form, in a trigger or a view too; none of
  // the bridge's own statements calls it.
  if (action == SQLITE_FUNCTION && arg2 && sqlite3_stricmp(arg2, "fts3_tokenizer") == 0)
    return guard->refuse("The function fts3_tokenizer is not allowed: it reaches native code");
  if (!guard->page_statement) return SQLITE_OK;
  // Transactions are the bridge's: a batch is one, and a transaction left open by a single
  // statement would make every later batch fail.
  if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA) return page_pragma(*guard, arg1, arg2);
  return SQLITE_OK;
}

// The answer of a select or a batch, written as the JSON text the page reads while the rows are
// stepped: no tree of values in between, and never more than kMaxAnswerBytes. A row is an object
// keyed by column name in statement order (INTEGER as integer, REAL as number, TEXT as string,
// NULL as null, BLOB as an array of byte numbers); a name that comes twice keeps its first place
// and the last value, as an object does that is filled column by column.
class AnswerWriter {
 public:
  std::vector<std::uint8_t> take() { return std::move(out_); }

  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  Result<void> changes(const sqlite::Changes& c) {
    put(R"({"rowsAffected":)");
    integer(c.rows_affected);
    put(R"(,"lastInsertId":)");
    integer(c.last_insert_id);
    put('}');
    return within_limit();
  }

  // Steps the statement to its end. A failure is SQLite's text, or kAnswerTooLarge.
  Result<void> rows(sqlite::Statement& statement) {
    sqlite3_stmt* s = statement.get();
    Columns columns = columns_of(s);
    put('[');
    bool first = true;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string text = sqlite3_errmsg(sqlite3_db_handle(s));
        sqlite3_reset(s);
        return fail(std::move(text));
      }
      if (!first) put(',');
      first = false;
      put('{');
      for (std::size_t k = 0; k < columns.keys.size(); ++k) {
        if (k) put(',');
        out_.insert(out_.end(), columns.keys[k].begin(), columns.keys[k].end());
        if (auto r = value(s, columns.source[k]); !r) {
          sqlite3_reset(s);
          return r;
        }
      }
      put('}');
      if (auto r = within_limit(); !r) {
        sqlite3_reset(s);
        return r;
      }
    }
    put(']');
    sqlite3_reset(s);
    return within_limit();
  }

 private:
  struct Columns {
    std::vector<std::vector<std::uint8_t>> keys;  // "name": written once per statement
    std::vector<int> source;                      // the column whose value goes under each key
  };

  static Columns columns_of(sqlite3_stmt* s) {
    Columns c;
    std::map<std::string, std::size_t> slot;
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      std::string key = name ? std::string(name) : std::to_string(i);
      auto [at, fresh] = slot.emplace(key, c.keys.size());
      if (!fresh) {
        c.source[at->second] = i;
        continue;
      }
      std::vector<std::uint8_t> text;
      append_json_ascii_string(text, key);
      text.push_back(':');
      c.keys.push_back(std::move(text));
      c.source.push_back(i);
    }
    return c;
  }

  Result<void> within_limit() const {
    if (out_.size() > sql::kMaxAnswerBytes) return fail(std::string(sql::kAnswerTooLarge));
    return {};
  }

  // Room for `more` bytes, growing as a vector does but never far past the limit.
  Result<void> room(std::size_t more) {
    if (more > sql::kMaxAnswerBytes || out_.size() + more > sql::kMaxAnswerBytes)
      return fail(std::string(sql::kAnswerTooLarge));
    if (out_.capacity() - out_.size() < more)
      out_.reserve(std::min(std::max(out_.size() + more, out_.capacity() * 2), sql::kMaxAnswerBytes + 64));
    return {};
  }

  void integer(std::int64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.insert(out_.end(), buf, end);
  }

  Result<void> value(sqlite3_stmt* s, int i) {
    const sqlite::Stored stored = sqlite::column(s, i);
    if (auto* v = std::get_if<std::int64_t>(&stored)) {
      integer(*v);
      return {};
    }
    if (auto* d = std::get_if<double>(&stored)) {
      if (!std::isfinite(*d)) {
        put("null");  // as the JSON writer writes what JSON cannot hold
        return {};
      }
      char buf[64];
      char* end = ::nlohmann::detail::to_chars(buf, buf + sizeof buf, *d);
      out_.insert(out_.end(), buf, end);
      return {};
    }
    if (auto* text = std::get_if<std::string_view>(&stored)) {
      // Escapes only add to the text's own length.
      if (auto r = room(text->size() + 2); !r) return r;
      append_json_ascii_string(out_, *text);
      return {};
    }
    if (auto* blob = std::get_if<sqlite::Blob>(&stored)) {
      const std::uint8_t* p = blob->data();
      const std::size_t n = blob->size();
      std::size_t size = 2 + (n ? n - 1 : 0);
      for (std::size_t k = 0; k < n; ++k) size += p[k] < 10 ? 1 : p[k] < 100 ? 2 : 3;
      if (auto r = room(size); !r) return r;
      // Written in place: the page reads many a blob as bytes to keep (a stored document).
      std::size_t at = out_.size();
      out_.resize(at + size);
      std::uint8_t* w = out_.data() + at;
      *w++ = '[';
      for (std::size_t k = 0; k < n; ++k) {
        if (k) *w++ = ',';
        std::uint8_t b = p[k];
        if (b >= 100) *w++ = static_cast<std::uint8_t>('0' + b / 100);
        if (b >= 10) *w++ = static_cast<std::uint8_t>('0' + b / 10 % 10);
        *w++ = static_cast<std::uint8_t>('0' + b % 10);
      }
      *w = ']';
      return {};
    }
    put("null");
    return {};
  }

  std::vector<std::uint8_t> out_;
};

class Connection {
 public:
  using Job = std::function<Result<Json>(Connection&)>;

  Connection(std::string url, std::filesystem::path file) : url_(std::move(url)), file_(std::move(file)) {}
  ~Connection() { stop_and_join(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection is owned by the worker from here on.
  void start(std::optional<sqlite::Database> db) {
    if (db) adopt(std::move(*db));
    thread_ = std::thread([this] { work(); });
  }

  // A job posted after the connection was closed is answered at once: every call gets its reply.
  // A job with the token of a held write is the one that ends it; while a write is held, other
  // jobs wait behind it.
  void post(Job job, Reply reply, std::uint64_t token = 0) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        queue_.push_back({std::move(job), std::move(reply), false, token});
        wake_.notify_one();
        return;
      }
    }
    deliver(reply, fail(not_loaded()));
  }
  // Runs the jobs queued so far, then closes the database and ends the thread.
  void post_quit(Reply reply = {}) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        queue_.push_back({nullptr, std::move(reply), true, 0});
        wake_.notify_one();
        return;
      }
    }
    if (reply) deliver(reply, Json(true));
  }
  bool finished() const { return finished_.load(); }
  void stop_and_join() {
    if (!thread_.joinable()) return;
    post_quit();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  const std::filesystem::path& file() const { return file_; }

  // Worker thread only.
  void adopt(sqlite::Database db) {
    db_ = std::move(db);
    sqlite3_set_authorizer(db_.get(), authorize, &guard_);
  }
  Result<const sqlite::Database*> database() const {
    if (!open_error_.empty()) return fail(open_error_);
    if (!db_) return fail(not_loaded());
    return &db_;
  }
  bool is_open() const { return static_cast<bool>(db_); }
  const std::string& open_error() const { return open_error_; }
  void set_open_error(std::string text) { open_error_ = std::move(text); }
  std::string not_loaded() const { return "database " + url_ + " is not loaded"; }
  Guard& guard() { return guard_; }

  // Worker thread only: a write whose transaction stays open until the page commits it with the
  // rows that describe it (sql.commit), or until it is given up.
  std::uint64_t hold(sqlite::Transaction tx) {
    held_.emplace(std::move(tx));
    held_token_ = next_token_++;
    held_until_ = std::chrono::steady_clock::now() + kHoldLimit;
    return held_token_;
  }
  // The held transaction of this token, taken out of the connection; none when it was given up.
  std::optional<sqlite::Transaction> take_held(std::uint64_t token) {
    if (!held_ || token != held_token_) return std::nullopt;
    std::optional<sqlite::Transaction> out(std::move(held_));
    held_.reset();
    return out;
  }

 private:
  // A page that never commits (it reloaded, or ended) must not keep the database locked.
  static constexpr std::chrono::seconds kHoldLimit{30};

  struct Item {
    Job job;
    Reply reply;
    bool quit;
    std::uint64_t token;
  };

  // The next item to run: while a write is held, only the call that ends it (or a quit); the
  // write is rolled back once it has been held too long.
  Item next_item() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (held_) {
        auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const Item& i) { return i.quit || (i.token != 0 && i.token == held_token_); });
        if (it != queue_.end()) {
          Item item = std::move(*it);
          queue_.erase(it);
          return item;
        }
        if (wake_.wait_until(lock, held_until_) == std::cv_status::timeout) held_.reset();
        continue;
      }
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      return item;
    }
  }

  void work() {
    while (true) {
      Item item = next_item();
      if (item.quit) {
        held_.reset();
        db_ = sqlite::Database();
        std::deque<Item> late;
        {
          std::lock_guard lock(mutex_);
          closed_ = true;
          late.swap(queue_);
        }
        if (item.reply) deliver(item.reply, Json(true));
        for (auto& i : late)
          if (i.reply) deliver(i.reply, i.quit ? Result<Json>(Json(true)) : Result<Json>(fail(not_loaded())));
        finished_ = true;
        return;
      }
      Result<Json> result;
      try {
        result = item.job(*this);
      } catch (const std::exception& e) {
        result = fail(std::string("sql bridge failed: ") + e.what());
      }
      deliver(item.reply, std::move(result));
    }
  }

  static void deliver(const Reply& reply, Result<Json> result) {
    try {
      reply(std::move(result));
    } catch (...) {
      // The transport failed to carry the answer; nothing is left to tell the caller with.
    }
  }

  std::string url_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::thread thread_;
  bool closed_ = false;
  std::atomic<bool> finished_{false};
  sqlite::Database db_;
  Guard guard_;
  std::string open_error_;
  // Declared after db_: destroyed (rolled back) before the database closes.
  std::optional<sqlite::Transaction> held_;
  std::uint64_t held_token_ = 0;
  std::uint64_t next_token_ = 1;
  std::chrono::steady_clock::time_point held_until_{};
};

Json changes_json(const sqlite::Changes& c) {
  return Json{{"rowsAffected", c.rows_affected}, {"lastInsertId", c.last_insert_id}};
}

Result<Json> values_arg(const Json& args, std::string_view command) {
  auto it = args.find("values");
  if (it == args.end() || it->is_null()) return Json::array();
  if (!it->is_array()) return fail(args::error(command, "values", std::string("invalid type: ") + it->type_name() + ", expected an array"));
  return *it;
}

// Runs the page's statements in the open transaction, writing their answers as a JSON list.
Result<void> run_statements(Connection& conn, const sqlite::Database& db, const Json& statements, AnswerWriter& answer) {
  answer.put('[');
  PageStatements page(conn.guard());
  bool first = true;
  for (const auto& s : statements) {
    const std::string& query = s["query"].get_ref<const std::string&>();
    auto stmt = db.prepare(query);
    if (!stmt) return fail(page.error(stmt.error()));
    auto it = s.find("values");
    if (auto r = stmt->bind(it == s.end() ? Json() : *it); !r) return fail(r.error());
    if (!first) answer.put(',');
    first = false;
    if (stmt->column_count() > 0) {
      if (auto r = answer.rows(*stmt); !r) return fail(page.error(r.error()));
    } else {
      auto c = stmt->run();
      if (!c) return fail(page.error(c.error()));
      if (auto r = answer.changes(*c); !r) return fail(r.error());
    }
  }
  answer.put(']');
  return {};
}

// One transaction. With `hold`, it stays open after the statements and the answer is
// {"results": [...], "hold": token}: the page reads what it wrote and commits it, with the rows
// that describe the write, through sql.commit, so that no other connection sees the one without
// the other.
Result<Json> run_batch(Connection& conn, const Json& statements, bool hold) {
  auto db = conn.database();
  if (!db) return fail(db.error());
  auto tx = sqlite::Transaction::begin(**db);
  if (!tx) return fail(tx.error());
  AnswerWriter answer;
  if (hold) answer.put(R"({"results":)");
  if (auto r = run_statements(conn, **db, statements, answer); !r) return fail(r.error());
  if (hold) {
    const std::uint64_t token = conn.hold(std::move(*tx));
    answer.put(R"(,"hold":)");
    answer.put(std::to_string(token));
    answer.put('}');
    return written_json(answer.take());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return written_json(answer.take());
}

// Ends a held write: its rows (the outbox rows that describe it) go in, then the commit. The
// rows are inside a savepoint: when they fail, the write itself still commits and the answer
// names their failure ({"committed": true, "error": text}), for the page to queue them again.
Result<Json> run_commit(Connection& conn, std::uint64_t token, const Json& statements) {
  auto db = conn.database();
  if (!db) return fail(db.error());
  auto tx = conn.take_held(token);
  if (!tx) return fail("The write was given up before it was committed: it was held open too long");
  std::optional<std::string> rows_failed;
  if (!statements.empty()) {
    if (auto r = (*db)->exec("SAVEPOINT held_rows"); !r) return fail(r.error());
    AnswerWriter ignored;
    if (auto r = run_statements(conn, **db, statements, ignored); !r) {
      rows_failed = r.error();
      if (auto back = (*db)->exec("ROLLBACK TO held_rows"); !back) return fail(back.error());
    }
    if (auto r = (*db)->exec("RELEASE held_rows"); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return Json{{"committed", true}, {"error", rows_failed ? Json(*rows_failed) : Json(nullptr)}};
}

class SqlBridge final : public Bridge {
 public:
  SqlBridge(std::vector<migrations::Migration> migrations, std::string preload_url)
      : migrations_(std::move(migrations)), preload_url_(std::move(preload_url)) {}

  ~SqlBridge() override {
    std::map<std::string, std::unique_ptr<Connection>> open;
    std::vector<std::unique_ptr<Connection>> retired;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
      retired.swap(retired_);
    }
    // Destroying each connection finishes its queue and joins its thread.
  }

  std::string_view name() const override { return "sql"; }

  Result<void> setup(const AppHandle& app) override {
    app_ = app;
    if (preload_url_.empty()) return {};
    auto name = sql::database_file_name(preload_url_);
    if (!name) return fail(name.error());
    auto dir = app.ensure_data_dir();
    if (!dir) return fail(dir.error());
    auto file = *dir / *name;
    auto db = sql::open_migrated(file, migrations_);
    if (!db) return fail(db.error());
    auto conn = std::make_unique<Connection>(preload_url_, file);
    conn->start(std::move(*db));
    std::lock_guard lock(mutex_);
    open_[preload_url_] = std::move(conn);
    return {};
  }

  void call(std::string_view method, const Json& args, Reply reply) override {
    reap();
    const std::string command = "sql." + std::string(method);
    if (method == "load") return load(args, std::move(reply));
    if (method == "close") return close(args, std::move(reply));
    if (method != "select" && method != "execute" && method != "batch" && method != "commit")
      return reply(fail("unknown sql call " + std::string(method)));

    auto db = args::text(args, "db", command);
    if (!db) return reply(fail(db.error()));
    Connection::Job job;
    std::uint64_t token = 0;
    if (method == "batch") {
      auto statements = batch_arg(args, command);
      if (!statements) return reply(fail(statements.error()));
      auto hold = args.find("hold");
      if (hold != args.end() && !hold->is_null() && !hold->is_boolean())
        return reply(fail(args::error(command, "hold", std::string("invalid type: ") + hold->type_name() + ", expected a boolean")));
      job = [statements = std::move(*statements), hold = hold != args.end() && hold->is_boolean() && hold->get<bool>()](Connection& c) {
        return run_batch(c, statements, hold);
      };
    } else if (method == "commit") {
      auto held = hold_arg(args, command);
      if (!held) return reply(fail(held.error()));
      auto statements = batch_arg(args, command);
      if (!statements) return reply(fail(statements.error()));
      token = *held;
      job = [token, statements = std::move(*statements)](Connection& c) { return run_commit(c, token, statements); };
    } else {
      auto query = args::text(args, "query", command);
      if (!query) return reply(fail(query.error()));
      auto values = values_arg(args, command);
      if (!values) return reply(fail(values.error()));
      bool select = method == "select";
      job = [select, query = std::move(*query), values = std::move(*values)](Connection& c) -> Result<Json> {
        auto d = c.database();
        if (!d) return fail(d.error());
        PageStatements page(c.guard());
        auto stmt = (*d)->prepare(query);
        if (!stmt) return fail(page.error(stmt.error()));
        if (auto r = stmt->bind(values); !r) return fail(r.error());
        if (select) {
          AnswerWriter answer;
          if (auto r = answer.rows(*stmt); !r) return fail(page.error(r.error()));
          return written_json(answer.take());
        }
        auto changes = stmt->run();
        if (!changes) return fail(page.error(changes.error()));
        return changes_json(*changes);
      };
    }
    Connection* conn = find(*db);
    if (!conn) return reply(fail("database " + *db + " is not loaded"));
    conn->post(std::move(job), std::move(reply), token);
  }

 private:
  static Result<std::uint64_t> hold_arg(const Json& args, const std::string& command) {
    auto it = args.find("hold");
    if (it == args.end() || it->is_null())
      return fail(args::error(command, "hold", "command " + command + " missing required key hold"));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
      return fail(args::error(command, "hold", "expected the hold answered by sql.batch"));
    return it->get<std::uint64_t>();
  }

  static Result<Json> batch_arg(const Json& args, const std::string& command) {
    auto it = args.find("statements");
    if (it == args.end() || it->is_null())
      return fail(args::error(command, "statements", "command " + command + " missing required key statements"));
    if (!it->is_array()) return fail(args::error(command, "statements", std::string("invalid type: ") + it->type_name() + ", expected an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& s = (*it)[i];
      std::string where = "statement " + std::to_string(i + 1);
      if (!s.is_object()) return fail(args::error(command, "statements", where + " is not an object"));
      auto q = s.find("query");
      if (q == s.end() || !q->is_string()) return fail(args::error(command, "statements", where + " has no query text"));
      auto v = s.find("values");
      if (v != s.end() && !v->is_null() && !v->is_array())
        return fail(args::error(command, "statements", where + ": values must be an array"));
    }
    return *it;
  }

  Connection* find(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(url);
    return it == open_.end() ? nullptr : it->second.get();
  }

  void load(const Json& args, Reply reply) {
    auto url = args::text(args, "db", "sql.load");
    if (!url) return reply(fail(url.error()));
    auto name = sql::database_file_name(*url);
    if (!name) return reply(fail(name.error()));
    // The other files of the data folder (vaults, key file, settings) are no databases.
    if (*url != preload_url_)
      return reply(fail("Invalid database URL " + *url + ": only " + preload_url_ + " can be opened"));
    Connection* conn = find(*url);
    if (!conn) {
      auto dir = app_.ensure_data_dir();
      if (!dir) return reply(fail(dir.error()));
      auto owned = std::make_unique<Connection>(*url, *dir / *name);
      conn = owned.get();
      owned->start(std::nullopt);
      std::lock_guard lock(mutex_);
      open_[*url] = std::move(owned);
    }
    std::span<const migrations::Migration> list;
    if (*url == preload_url_) list = migrations_;
    // Opening and migrating run on the connection's own thread, ahead of every later call.
    conn->post(
        [this, list, url = *url](Connection& c) -> Result<Json> {
          if (!c.open_error().empty()) return fail(c.open_error());
          if (!c.is_open()) {
            auto db = sql::open_migrated(c.file(), list);
            if (!db) {
              // A failed load is not kept: the next load tries again.
              c.set_open_error(db.error());
              forget(&c);
              return fail(db.error());
            }
            c.adopt(std::move(*db));
          }
          return Json(url);
        },
        std::move(reply));
  }

  void close(const Json& args, Reply reply) {
    auto url = args::optional_text(args, "db", "sql.close");
    if (!url) return reply(fail(url.error()));
    std::vector<Connection*> closing;
    {
      std::lock_guard lock(mutex_);
      if (*url) {
        auto it = open_.find(**url);
        if (it == open_.end()) return reply(fail("database " + **url + " is not loaded"));
        closing.push_back(it->second.get());
        retired_.push_back(std::move(it->second));
        open_.erase(it);
      } else {
        for (auto& [_, c] : open_) {
          closing.push_back(c.get());
          retired_.push_back(std::move(c));
        }
        open_.clear();
      }
    }
    if (closing.empty()) return reply(Json(true));
    // One answer once every closing connection has finished its queue.
    auto left = std::make_shared<std::atomic<std::size_t>>(closing.size());
    auto shared = std::make_shared<Reply>(std::move(reply));
    for (Connection* c : closing)
      c->post_quit([left, shared](Result<Json>) {
        if (--*left == 0) (*shared)(Json(true));
      });
  }

  // Worker thread: drops a connection whose open failed, and stops its thread.
  void forget(Connection* c) {
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(c->url());
      if (it == open_.end() || it->second.get() != c) return;
      retired_.push_back(std::move(it->second));
      open_.erase(it);
    }
    c->post_quit();
  }

  // Joins the threads of closed connections that have ended; a finished thread joins at once.
  void reap() {
    std::vector<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mutex_);
      auto split = std::stable_partition(retired_.begin(), retired_.end(), [](auto& c) { return !c->finished(); });
      std::move(split, retired_.end(), std::back_inserter(done));
      retired_.erase(split, retired_.end());
    }
  }

  std::vector<migrations::Migration> migrations_;
  std::string preload_url_;
  AppHandle app_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Connection>> open_;
  std::vector<std::unique_ptr<Connection>> retired_;
};

}  // namespace

std::unique_ptr<Bridge> make_sql_bridge(std::vector<migrations::Migration> migrations, std::string preload_url) {
  return std::make_unique<SqlBridge>(std::move(migrations), std::move(preload_url));
}

}  // namespace velmora
