// "sql": the page's SQLite access: load, select, execute, batch, commit and close, their
// arguments checked here. Each open database is a Connection with a worker of its own, so calls
// on one database keep their order and the main thread never waits on a query; what the page's
// SQL may do there is the Guard's (sql_guard.h).
#include "bridges/sql_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/args.h"
#include "base/json_rows.h"
#include "bridges/core_bridges.h"
#include "bridges/sql_connection.h"
#include "bridges/sql_guard.h"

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

Result<sqlite::Database> open_migrated(const std::filesystem::path& file, std::span<const migrations::Migration> list) {
  auto db = sqlite::Database::open(file, sqlite::OpenMode::ReadWriteCreate);
  if (!db) return fail("Failed to open database " + file.string() + ": " + db.error());
  if (auto r = sqlite::lock_down(*db); !r) return fail("Failed to open database " + file.string() + ": " + r.error());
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

using sql::Connection;
using sql::PageStatements;

JsonRowWriter answer_writer() { return JsonRowWriter(sql::kMaxAnswerBytes, sql::kAnswerTooLarge); }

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
Result<void> run_statements(Connection& conn, const sqlite::Database& db, const Json& statements, JsonRowWriter& answer) {
  answer.put('[');
  PageStatements page(conn.guard());
  bool first = true;
  for (const auto& s : statements) {
    if (!first) page.next_statement();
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
  JsonRowWriter answer = answer_writer();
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
    JsonRowWriter ignored = answer_writer();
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
  SqlBridge(std::vector<migrations::Migration> migrations, std::string preload_url, sql::Limits limits)
      : migrations_(std::move(migrations)), preload_url_(std::move(preload_url)), limits_(limits) {}

  ~SqlBridge() override {
    std::map<std::string, std::unique_ptr<Connection>> open;
    std::vector<std::unique_ptr<Connection>> retired;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
      retired.swap(retired_);
    }
    // Every connection stops what runs on it at once, before the first is waited for.
    for (auto& [_, c] : open) c->post_quit();
    // Destroying each connection finishes its queue and joins its thread.
  }

  // What the page that went held open goes now, not at the end of the hold limit.
  void page_replaced() override {
    std::lock_guard lock(mutex_);
    for (auto& [_, c] : open_) c->page_replaced();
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
    auto conn = std::make_unique<Connection>(preload_url_, file, limits_);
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
          JsonRowWriter answer = answer_writer();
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
      auto owned = std::make_unique<Connection>(*url, *dir / *name, limits_);
      conn = owned.get();
      owned->start(std::nullopt);
      std::lock_guard lock(mutex_);
      open_[*url] = std::move(owned);
    }
    std::span<const migrations::Migration> list = migrations_;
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
  sql::Limits limits_;
  AppHandle app_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Connection>> open_;
  std::vector<std::unique_ptr<Connection>> retired_;
};

}  // namespace

std::unique_ptr<Bridge> make_sql_bridge(std::vector<migrations::Migration> migrations, std::string preload_url) {
  return make_sql_bridge(std::move(migrations), std::move(preload_url), sql::Limits{});
}

std::unique_ptr<Bridge> make_sql_bridge(std::vector<migrations::Migration> migrations, std::string preload_url,
                                        sql::Limits limits) {
  return std::make_unique<SqlBridge>(std::move(migrations), std::move(preload_url), limits);
}

}  // namespace velmora
