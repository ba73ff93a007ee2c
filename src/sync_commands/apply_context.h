#pragma once
// What one command keeps while it applies or stamps many changes on one connection.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "sync_commands/apply_outcome.h"
#include "sync_commands/db.h"
#include "sync_commands/stamps.h"

namespace velmora::sync_commands {

class ApplyContext {
 public:
  ApplyContext(const sqlite::Database& db, std::string own_device_id)
      : db_(db), own_device_id_(std::move(own_device_id)), statements_(db) {}

  const sqlite::Database& db() const { return db_; }
  const std::string& own_device_id() const { return own_device_id_; }
  StatementCache& statements() { return statements_; }
  Result<const TableShape*> shape(const std::string& table);

  // Milliseconds since the epoch on this device's clock.
  std::uint64_t now_ms() const;

  // Conflicts resolved by the rules above since the context was made.
  std::uint32_t conflicts = 0;
  // Numbered tables (invoices, quotes) whose rows changed: their numbers are settled again.
  std::set<std::string> renumber;

  // This device's clock (device_clock.h): the highest stamp the pass has seen and not saved yet,
  // and the rises kept, once read.
  struct ClockRise {
    std::uint64_t seen_at_ms = 0;  // when a pass saw it, on this device's clock
    std::uint64_t wall = 0;
    std::uint32_t logical = 0;
  };
  std::optional<HLC> seen_in_pass;
  std::optional<std::vector<ClockRise>> clock_rises;

  // Lookups that every change of a batch repeats (the user and customer its row names, the
  // stamp recorded for its entity) are remembered while the guard lives, which spans one
  // transaction: nothing else writes meanwhile, and what this context writes itself it notes.
  class RememberedLookups {
   public:
    explicit RememberedLookups(ApplyContext& ctx) : ctx_(ctx) { ctx_.remember_ = true; }
    ~RememberedLookups() {
      ctx_.remember_ = false;
      ctx_.forget_lookups();
    }
    RememberedLookups(const RememberedLookups&) = delete;
    RememberedLookups& operator=(const RememberedLookups&) = delete;

   private:
    ApplyContext& ctx_;
  };
  RememberedLookups remember_lookups() { return RememberedLookups(*this); }
  bool remembering() const { return remember_; }
  // While lookups are remembered: whether the outbox was looked at, and found empty with nothing
  // queued since.
  bool outbox_known = false;
  bool outbox_empty = false;
  // A change was rolled back: what it wrote is gone again.
  void forget_lookups();
  // What sync_inbox and sync_parts hold (entries, bytes of their messages), while lookups are
  // remembered: counted once per batch, then kept up to date by what this context adds.
  struct Tally {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
  };
  std::optional<Tally> waiting_tally, parts_tally;
  // The uuid of row `id` of `table`, as outgoing changes name their parents; none when the row
  // is not here or has no uuid.
  Result<std::optional<std::string>> uuid_of(const std::string& table, std::int64_t id);
  // The local id of the row of `table` with this uuid, none when it is not here.
  Result<std::optional<std::int64_t>> id_of(const std::string& table, const std::string& uuid);
  // Rows of `table` were deleted: their ids are not looked up from memory again.
  void forget_rows(const std::string& table);

  // The update and insert that write a row of one table with one list of columns, by
  // "table\0column\0column...".
  struct RowStatements {
    sqlite::Statement* update = nullptr;
    sqlite::Statement* insert = nullptr;
  };
  std::unordered_map<std::string, RowStatements> row_statements;

 private:
  friend Result<std::optional<RecordedStamp>> recorded_stamp(ApplyContext&, std::string_view, std::string_view);
  friend Result<void> record_stamp(ApplyContext&, std::string_view, std::string_view, const HLC&, std::string_view);

  const sqlite::Database& db_;
  std::string own_device_id_;
  StatementCache statements_;
  std::map<std::string, TableShape> shapes_;
  bool remember_ = false;
  std::map<std::pair<std::string, std::int64_t>, std::string> uuids_;                    // (table, id)
  std::map<std::string, std::map<std::string, std::int64_t>, std::less<>> ids_;          // table, uuid
  std::map<std::pair<std::string, std::string>, std::optional<RecordedStamp>> stamps_;  // (table, uuid)
};

}  // namespace velmora::sync_commands
