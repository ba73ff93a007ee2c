// Brings a database's schema up to date and keeps the record of what was applied.
#include "migrations/runner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/encoding.h"

namespace velmora::migrations {

// The EVP one-shot digest writes the SHA-256 length (32 bytes) into len, so the hex text is 64
// characters. Any change to a migration's SQL, even whitespace, changes this value, and apply then
// rejects the database as modified.
std::string checksum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::span(digest, len));
}

namespace {

// Builds text such as "migration 3 (add users)" for every error that apply_one reports.
std::string migration_name(const Migration& m) {
  return "migration " + std::to_string(m.version) + " (" + std::string(m.description) + ")";
}

// Switches enforcement off for one migration and on again however it ends.
class ForeignKeysOff {
 public:
  // Keeps only a reference, so the database must outlive the guard.
  explicit ForeignKeysOff(const sqlite::Database& db) : db_(db) {}
  // active_ is set only once the switch-off succeeded, so a failed begin leaves the destructor
  // with nothing to undo.
  Result<void> begin() {
    if (auto r = db_.set_foreign_keys(false); !r) return r;
    active_ = true;
    return {};
  }
  // active_ is cleared before switching back on, so a failed switch-on is returned to the caller
  // and not retried by the destructor.
  Result<void> end() {
    active_ = false;
    return db_.set_foreign_keys(true);
  }
  // Covers each early return between begin and end in apply_one; the result is dropped because a
  // destructor cannot report it.
  ~ForeignKeysOff() {
    if (active_) (void)db_.set_foreign_keys(true);
  }

 private:
  const sqlite::Database& db_;
  bool active_ = false;
};

// Runs one migration's SQL and inserts its record in the same transaction, committing both
// together. The clock starts first, so execution_time includes switching enforcement off and
// opening the transaction.
Result<void> apply_one(const sqlite::Database& db, const Migration& m) {
  auto started = std::chrono::steady_clock::now();
  // SQLite ignores the switch inside a transaction, so it goes around it.
  ForeignKeysOff fk(db);
  // Without the flag the guard stays inactive and its destructor does nothing.
  if (m.without_foreign_keys)
    if (auto r = fk.begin(); !r) return fail("Failed to apply " + migration_name(m) + ": " + r.error());
  {
    // The braces end the transaction's lifetime before enforcement is switched back on, which
    // SQLite would ignore inside a transaction.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail("Failed to apply " + migration_name(m) + ": " + tx.error());
    if (auto r = db.exec(m.sql); !r) return fail("Failed to apply " + migration_name(m) + ": " + r.error());
    // Measured before the insert, in nanoseconds, so the record's own write is not counted.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // success is always written as 1 here; apply treats any other stored value as a partial
    // application.
    auto rec = db.execute("INSERT INTO " + std::string(kRecordsTable) +
                              " (version, description, success, checksum, execution_time) VALUES (?, ?, 1, ?, ?)",
                          Json::array({m.version, std::string(m.description), checksum(m.sql),
                                       static_cast<std::int64_t>(elapsed.count())}));
    if (!rec) return fail("Failed to record " + migration_name(m) + ": " + rec.error());
    // Commit comes last, so a failed record insert leaves neither the schema change nor the record
    // committed.
    if (auto r = tx->commit(); !r) return fail("Failed to apply " + migration_name(m) + ": " + r.error());
  }
  if (m.without_foreign_keys)
    if (auto r = fk.end(); !r) return fail("Failed to apply " + migration_name(m) + ": " + r.error());
  return {};
}

}  // namespace

// Creating the records table first lets a fresh database read back zero records and apply every
// migration.
Result<void> apply(const sqlite::Database& db, std::span<const Migration> list) {
  const std::string table(kRecordsTable);
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS " + table +
                       " (\n"
                       "    version INTEGER PRIMARY KEY,\n"
                       "    description TEXT NOT NULL,\n"
                       "    installed_on TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
                       "    success INTEGER NOT NULL,\n"
                       "    checksum TEXT NOT NULL,\n"
                       "    execution_time INTEGER NOT NULL\n"
                       ")");
      !r)
    return fail("Failed to create the migration records: " + r.error());

  // Sorts pointers into list, which must stay alive during the call. The stable sort keeps list
  // order among equal versions, so with two entries for version 4 the first is checked and
  // applied, and the second is skipped because version 4 is already in applied.
  std::vector<const Migration*> ordered;
  for (const auto& m : list) ordered.push_back(&m);
  std::ranges::stable_sort(ordered, {}, &Migration::version);

  auto records = db.select("SELECT version, success, checksum FROM " + table + " ORDER BY version");
  if (!records) return fail("Failed to read the migration records: " + records.error());
  // Every record is checked before anything is applied: a database that does not match this
  // release's schema history is left exactly as it is.
  std::set<std::int64_t> applied;
  for (const auto& rec : *records) {
    std::int64_t version = rec["version"].get<std::int64_t>();
    auto it = std::ranges::find(ordered, version, &Migration::version);
    if (it == ordered.end())
      return fail("migration " + std::to_string(version) +
                  " was previously applied but is missing in the resolved migrations");
    // Only an integer 1 passes; 0, NULL or the text "1" all stop the run.
    if (!(rec["success"].is_number_integer() && rec["success"].get<std::int64_t>() == 1))
      return fail("migration " + std::to_string(version) + " is partially applied; fix and remove its record");
    if (!(rec["checksum"].is_string() && rec["checksum"].get<std::string>() == checksum((*it)->sql)))
      return fail("migration " + std::to_string(version) + " was previously applied but has been modified");
    applied.insert(version);
  }
  // Unrecorded versions are applied even when they sort below a recorded one: with records 1 and 3
  // and a list of 1, 2, 3, only 2 runs. The first failure ends the loop, and migrations already
  // committed in this run stay applied.
  for (const auto* m : ordered) {
    if (applied.contains(m->version)) continue;
    if (auto r = apply_one(db, *m); !r) return r;
    applied.insert(m->version);
  }
  return {};
}

}  // namespace velmora::migrations
