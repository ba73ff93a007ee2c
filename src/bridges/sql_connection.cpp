#include "bridges/sql_connection.h"

#include <exception>
#include <memory>

namespace velmora::sql {

Connection::Connection(std::string url, std::filesystem::path file, Limits limits)
    : url_(std::move(url)), file_(std::move(file)), hold_limit_(limits.hold), guard_(limits.statement) {}

Connection::~Connection() {
  post_quit();
  worker_.join();
}

void Connection::start(std::optional<sqlite::Database> db) {
  if (db) adopt(std::move(*db));
  worker_.start();
}

void Connection::post(Job job, Reply reply, std::uint64_t token) {
  std::uint64_t page;
  {
    std::lock_guard lock(mutex_);
    page = page_;
    if (token != 0 && token == held_token_ && !ending_) {
      ending_.emplace(Pending{std::move(job), std::move(reply), page});
      wake_.notify_all();
      return;
    }
  }
  auto p = std::make_shared<Pending>(Pending{std::move(job), std::move(reply), page});
  worker_.submit(
      [this, p] {
        run(*p);
        wait_while_held();
      },
      [this, p] { deliver(p->reply, fail(not_loaded())); });
}

void Connection::post_quit(Reply reply) {
  guard_.stop();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Reaches what a step of the statement's own does not look at (a sort, a count of a table);
    // safe from here while the connection is open, which the lock keeps it.
    if (live_) sqlite3_interrupt(live_);
    wake_.notify_all();
  }
  auto r = std::make_shared<Reply>(std::move(reply));
  auto answer = [r] {
    if (*r) deliver(*r, Json(true));
  };
  worker_.submit_last(
      [this, answer] {
        close();
        answer();
      },
      answer);
}

void Connection::page_replaced() {
  std::lock_guard lock(mutex_);
  ++page_;
  wake_.notify_all();
}

void Connection::adopt(sqlite::Database db) {
  db_ = std::move(db);
  guard_.install(db_);
  std::lock_guard lock(mutex_);
  live_ = db_.get();
}

Result<const sqlite::Database*> Connection::database() const {
  if (!open_error_.empty()) return fail(open_error_);
  if (!db_) return fail(not_loaded());
  return &db_;
}

std::uint64_t Connection::hold(sqlite::Transaction tx) {
  held_.emplace(std::move(tx));
  held_until_ = std::chrono::steady_clock::now() + hold_limit_;
  std::lock_guard lock(mutex_);
  held_token_ = next_token_++;
  held_page_ = running_page_;
  return held_token_;
}

std::optional<sqlite::Transaction> Connection::take_held(std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    if (!held_ || token != held_token_) return std::nullopt;
    held_token_ = 0;
  }
  std::optional<sqlite::Transaction> out(std::move(held_));
  held_.reset();
  return out;
}

void Connection::run(const Pending& p) {
  running_page_ = p.page;
  Result<Json> result;
  try {
    result = p.job(*this);
  } catch (const std::exception& e) {
    result = fail(std::string("sql bridge failed: ") + e.what());
  }
  // The close may stop the bridge's own statements too (a batch's BEGIN): their caller hears why.
  if (!result && result.error() == "interrupted" && guard_.stopped()) result = fail(std::string(Guard::kClosingText));
  deliver(p.reply, std::move(result));
}

void Connection::wait_while_held() {
  std::unique_lock lock(mutex_);
  while (held_token_ != 0) {
    if (ending_) {
      Pending p = std::move(*ending_);
      ending_.reset();
      lock.unlock();
      run(p);
      lock.lock();
      continue;
    }
    // A page that never ends its write (it reloaded, or ended) must not keep the database locked.
    if (closing_ || held_page_ != page_ || std::chrono::steady_clock::now() >= held_until_) break;
    wake_.wait_until(lock, held_until_);
  }
  const bool give_up = held_token_ != 0;
  held_token_ = 0;
  lock.unlock();
  if (give_up) held_.reset();
}

void Connection::close() {
  {
    std::lock_guard lock(mutex_);
    held_token_ = 0;
    live_ = nullptr;
  }
  held_.reset();
  db_ = sqlite::Database();
}

void Connection::deliver(const Reply& reply, Result<Json> result) {
  try {
    reply(std::move(result));
  } catch (...) {
    // The transport failed to carry the answer; nothing is left to tell the caller with.
  }
}

}  // namespace velmora::sql
