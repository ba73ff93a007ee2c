#pragma once
// Simulated devices for the sync engine tests: each is its own dev host process (the sync state
// lives in process-wide statics) with its own data folder, driven over HTTP the way the page
// drives it. Rows are written through the SQL bridge together with their outbox rows, in the
// forms the interface's data layer writes them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "sync/nats_server_fixture.h"
#include "support/devhost_http.h"
#include "support/temp_dir.h"

namespace velmora::synctest {

namespace fs = std::filesystem;
using testing::TempDir;
inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ISO 8601 UTC with milliseconds, as the interface writes timestamps.
inline std::string iso_at(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

inline std::string new_uuid() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::uint64_t> d;
  std::uint64_t a = d(rng), b = d(rng);
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

using testing::post_bridge;

// A dev host process over one data folder.
class DevHost {
 public:
  // `clock_offset_ms`: the host's clock runs that far ahead of the system's (behind when negative).
  explicit DevHost(fs::path data_dir, std::int64_t clock_offset_ms = 0)
      : data_dir_(std::move(data_dir)), clock_offset_ms_(clock_offset_ms) {
    start();
  }
  ~DevHost() { stop(); }
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  bool running() const { return pid_ > 0; }
  const fs::path& data_dir() const { return data_dir_; }
  fs::path db_file() const { return data_dir_ / "invoice.db"; }

  // Ends the process at once, as a crash or a power cut would: no exit handler, no flush.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The clock of the processes started from now on.
  void set_clock_offset(std::int64_t ms) { clock_offset_ms_ = ms; }

  // A new process on the same folder: the statics start empty again.
  void restart() {
    stop();
    start();
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  Result<Json> call(const std::string& cmd, const Json& args = Json::object()) {
    Json reply = post_bridge(port_, token_, Json{{"cmd", cmd}, {"args", args}});
    if (reply.contains("ok")) return reply["ok"];
    if (reply.contains("err") && reply["err"].is_string()) return fail(reply["err"].get<std::string>());
    return fail("<unexpected answer " + reply.dump() + ">");
  }

  // The value of a call that must succeed.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.has_value()) << cmd << " " << args.dump() << ": " << r.error();
    return r ? *r : Json();
  }

  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.has_value()) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  Json select(const std::string& query, const Json& values = Json::array()) {
    return ok("bridge:sql.select", Json{{"db", "sqlite:invoice.db"}, {"query", query}, {"values", values}});
  }
  Json execute(const std::string& query, const Json& values = Json::array()) {
    return ok("bridge:sql.execute", Json{{"db", "sqlite:invoice.db"}, {"query", query}, {"values", values}});
  }

 private:
  void start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::string exe = std::string(VELMORA_BINARY_DIR) + "/velmora-devhost";
    std::string dir = data_dir_.string();
    // The environment is made before the fork: the child only calls what is safe after it.
    const std::string offset_key = "VELMORA_DEVHOST_CLOCK_OFFSET_MS=";
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(offset_key)) env_texts.emplace_back(*e);
    if (clock_offset_ms_ != 0) env_texts.push_back(offset_key + std::to_string(clock_offset_ms_));
    std::vector<char*> env;
    for (auto& t : env_texts) env.push_back(t.data());
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, 2);  // the client's ack lines are not the test's business
      char* argv[] = {exe.data(), const_cast<char*>("--data-dir"), dir.data(), nullptr};
      ::execve(exe.c_str(), argv, env.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    // A deadline, not a wait: a sanitizer build on a busy machine may take many seconds to start.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // VELMORA_DEVHOST http://127.0.0.1:PORT TOKEN
    auto colon = line.rfind(':', line.find(' ', 16));
    auto space = line.find(' ', colon);
    if (!line.starts_with("VELMORA_DEVHOST ") || colon == std::string::npos || space == std::string::npos) {
      ADD_FAILURE() << "the dev host did not start: " << line;
      stop();
      return;
    }
    port_ = static_cast<unsigned>(std::stoul(line.substr(colon + 1, space - colon - 1)));
    token_ = line.substr(space + 1, line.find('\n') - space - 1);
  }

  fs::path data_dir_;
  std::int64_t clock_offset_ms_ = 0;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string token_;
};

struct Item {
  std::string description;
  double quantity = 1;
  double unit_price = 0;
};

// One simulated device: its dev host and the interface's record writes in miniature.
class Device {
 public:
  // `clock_offset_ms`: the device's clock runs that far ahead of the true time (behind when
  // negative), for its dev host and for the times its writes here are made at.
  explicit Device(std::string name, std::int64_t clock_offset_ms = 0)
      : name_(std::move(name)), clock_offset_ms_(clock_offset_ms), host_(dir_.path(), clock_offset_ms) {}

  DevHost& host() { return host_; }
  const std::string& name() const { return name_; }
  // The time by this device's clock.
  std::int64_t now() const { return now_ms() + clock_offset_ms_; }
  // The device's clock set to run `ms` off from now on: its host starts again with it and with its
  // sync configuration, which it keeps under the data key as the application does, connected.
  void set_clock(std::int64_t ms) {
    clock_offset_ms_ = ms;
    host_.ok("derive_and_set_encryption_key", Json{{"password", "x"}});
    host_.ok("sync_save_config");
    host_.set_clock_offset(ms);
    host_.restart();
    host_.ok("derive_and_set_encryption_key", Json{{"password", "x"}});
    EXPECT_EQ(host_.ok("sync_load_config"), true);
    host_.ok("sync_connect");
  }

  // The outbox row of one change, written after the change as the data layer does. `made_at`
  // stands for the clock of the moment the change was made (an offline edit of long ago).
  void queue(const std::string& table, const std::string& uuid, const std::string& op, const std::string& payload,
             std::optional<std::int64_t> made_at = std::nullopt) {
    std::int64_t ms = made_at ? *made_at : now();
    host_.execute(
        "INSERT INTO sync_outbox (message_id, entity_uuid, entity_type, operation, payload, hlc_wall_time, "
        "hlc_logical, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({new_uuid(), uuid, table, op, payload, ms, 0, iso_at(ms)}));
  }

  Json row(const std::string& table, std::int64_t id) {
    Json rows = host_.select("SELECT * FROM " + table + " WHERE id = ?", Json::array({id}));
    return rows.empty() ? Json() : rows[0];
  }

  // Inserts a row (columns as given plus uuid and timestamps), queues its upsert; answers its id.
  std::int64_t create(const std::string& table, Json fields, std::optional<std::int64_t> made_at = std::nullopt,
                      const Json& extra = Json::object()) {
    std::int64_t ms = made_at ? *made_at : now();
    if (!fields.contains("uuid")) fields["uuid"] = new_uuid();
    const bool item = table == "invoice_items" || table == "quote_items";  // items carry no timestamps
    if (!item && !fields.contains("created_at")) fields["created_at"] = iso_at(ms);
    if (!item && !fields.contains("updated_at")) fields["updated_at"] = iso_at(ms);
    std::string cols, marks;
    Json values = Json::array();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      cols += (cols.empty() ? "" : ", ") + it.key();
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(it.value());
    }
    Json r = host_.execute("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", values);
    if (!r.is_object()) return 0;
    std::int64_t id = r.value("lastInsertId", std::int64_t{0});
    Json stored = row(table, id);
    for (auto it = extra.begin(); it != extra.end(); ++it) stored[it.key()] = it.value();
    queue(table, fields["uuid"].get<std::string>(), "upsert", stored.dump(), made_at);
    return id;
  }

  void update(const std::string& table, std::int64_t id, const Json& fields,
              std::optional<std::int64_t> made_at = std::nullopt, const Json& extra = Json::object()) {
    std::int64_t ms = made_at ? *made_at : now();
    std::string sets;
    Json values = Json::array();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      sets += (sets.empty() ? "" : ", ") + it.key() + " = ?";
      values.push_back(it.value());
    }
    if (table != "invoice_items" && table != "quote_items") {
      sets += ", updated_at = ?";
      values.push_back(iso_at(ms));
    }
    values.push_back(id);
    host_.execute("UPDATE " + table + " SET " + sets + " WHERE id = ?", values);
    Json stored = row(table, id);
    for (auto it = extra.begin(); it != extra.end(); ++it) stored[it.key()] = it.value();
    queue(table, stored["uuid"].get<std::string>(), "upsert", stored.dump(), made_at);
  }

  // Top-level rows: {id, uuid}; items: {uuid}.
  void remove(const std::string& table, std::int64_t id, std::optional<std::int64_t> made_at = std::nullopt) {
    Json stored = row(table, id);
    std::string uuid = stored["uuid"].get<std::string>();
    host_.execute("DELETE FROM " + table + " WHERE id = ?", Json::array({id}));
    bool item = table == "invoice_items" || table == "quote_items";
    Json payload = item ? Json{{"uuid", uuid}} : Json{{"id", id}, {"uuid", uuid}};
    queue(table, uuid, "delete", payload.dump(), made_at);
  }

  std::int64_t create_user(const std::string& name) { return create("users", Json{{"name", name}}); }

  std::int64_t create_customer(const std::string& name, std::int64_t user_id,
                               std::optional<std::int64_t> made_at = std::nullopt) {
    return create("customers",
                  Json{{"name", name}, {"email", nullptr}, {"city", "Ciphertext-of-" + name}, {"created_by", user_id}},
                  made_at);
  }

  // createInvoice: the invoice, then each item with its parent's uuid.
  std::int64_t create_invoice(const std::string& number, std::int64_t user_id, std::optional<std::int64_t> customer_id,
                              const std::vector<Item>& items, std::optional<std::int64_t> made_at = std::nullopt) {
    double total = 0;
    for (const auto& i : items) total += i.quantity * i.unit_price;
    Json fields{{"invoice_number", number},
                {"user_id", user_id},
                {"customer_id", customer_id ? Json(*customer_id) : Json(nullptr)},
                {"customer_name", "Customer of " + number},
                {"invoice_date", "2025-03-14"},
                {"total_amount", total},
                {"status", "draft"}};
    std::int64_t id = create("invoices", fields, made_at);
    std::string uuid = row("invoices", id)["uuid"];
    int position = 1;
    for (const auto& i : items) {
      create("invoice_items",
             Json{{"invoice_id", id},
                  {"position", position++},
                  {"description", i.description},
                  {"quantity", i.quantity},
                  {"unit_price", i.unit_price},
                  {"total", i.quantity * i.unit_price},
                  {"unit", "hour"}},
             made_at, Json{{"_invoice_uuid", uuid}});
    }
    return id;
  }

  std::int64_t create_quote(const std::string& number, std::int64_t user_id, std::int64_t customer_id,
                            const std::vector<Item>& items) {
    std::int64_t id = create("quotes", Json{{"quote_number", number},
                                            {"user_id", user_id},
                                            {"customer_id", customer_id},
                                            {"customer_name", "Customer of " + number},
                                            {"quote_date", "2025-03-14"},
                                            {"total_amount", 10.5}});
    std::string uuid = row("quotes", id)["uuid"];
    int position = 1;
    for (const auto& i : items) {
      create("quote_items",
             Json{{"quote_id", id},
                  {"position", position++},
                  {"description", i.description},
                  {"quantity", i.quantity},
                  {"unit_price", i.unit_price},
                  {"total", i.quantity * i.unit_price}},
             std::nullopt, Json{{"_quote_uuid", uuid}});
    }
    return id;
  }

  // deleteInvoice / deleteQuote: item deletes first, then the document.
  void delete_document(const std::string& table, std::int64_t id) {
    const bool invoice = table == "invoices";
    const std::string items = invoice ? "invoice_items" : "quote_items";
    Json rows = host_.select("SELECT id, uuid FROM " + items + " WHERE " + (invoice ? "invoice_id" : "quote_id") +
                                 " = ?",
                             Json::array({id}));
    for (const auto& r : rows) queue(items, r["uuid"], "delete", Json{{"uuid", r["uuid"]}}.dump());
    Json stored = row(table, id);
    host_.execute("DELETE FROM " + table + " WHERE id = ?", Json::array({id}));
    queue(table, stored["uuid"], "delete", Json{{"id", id}, {"uuid", stored["uuid"]}}.dump());
  }

  void lock_invoice(std::int64_t id, const std::string& pdf) {
    std::string at = iso_at(now());
    host_.execute("UPDATE invoices SET locked_at = ?, pdf_data = ?, updated_at = ? WHERE id = ?",
                  Json::array({at, pdf, at, id}));
    Json stored = row("invoices", id);
    queue("invoices", stored["uuid"], "lock", stored.dump());
  }

  // Invoices and quotes, as the data layer writes them: a document, its items in one table.
  struct Kind {
    std::string table, number_column, prefix, item_table, parent_column, date_column;
  };
  static const Kind& invoices() {
    static const Kind k{"invoices", "invoice_number", "INV-", "invoice_items", "invoice_id", "invoice_date"};
    return k;
  }
  static const Kind& quotes() {
    static const Kind k{"quotes", "quote_number", "A-", "quote_items", "quote_id", "quote_date"};
    return k;
  }

  // The number the editor proposes: the user's count of this year's numbers plus one, moved on
  // past numbers already in use.
  // As the data layer proposes: one above the highest base number of the year in use (a
  // suffixed duplicate counts as its base).
  std::string propose_number(const Kind& kind, std::int64_t /*user_id*/) {
    const std::string head = kind.prefix + "2025-";
    Json used = host_.select("SELECT " + kind.number_column + " AS number FROM " + kind.table + " WHERE " +
                                 kind.number_column + " LIKE ?",
                             Json::array({head + "%"}));
    long long highest = 0;
    for (const auto& r : used) {
      const std::string number = r["number"];
      if (!number.starts_with(head)) continue;
      std::size_t end = head.size();
      while (end < number.size() && std::isdigit(static_cast<unsigned char>(number[end]))) ++end;
      if (end == head.size() || (end < number.size() && number[end] != '-')) continue;
      highest = std::max(highest, std::stoll(number.substr(head.size(), end - head.size())));
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04lld", highest + 1);
    return head + digits;
  }

  static double total_of(const std::vector<Item>& items) {
    double total = 0;
    for (const auto& i : items) total += i.quantity * i.unit_price;
    return total;
  }

  // createInvoice / createQuote; the number's unique column may refuse it (0 then).
  std::int64_t create_document(const Kind& kind, const std::string& number, std::int64_t user_id,
                               std::optional<std::int64_t> customer_id, const std::vector<Item>& items) {
    Json fields{{kind.number_column, number},
                {"user_id", user_id},
                {"customer_id", customer_id ? Json(*customer_id) : Json(nullptr)},
                {"customer_name", "Customer of " + number},
                {kind.date_column, "2025-03-14"},
                {"total_amount", total_of(items)},
                {"status", "draft"}};
    std::int64_t id = create(kind.table, fields);
    if (id == 0) return 0;
    insert_items(kind, id, items);
    return id;
  }

  // updateInvoice / updateQuote with items: the old items go as deletes, the new ones come with
  // new uuids, then the document.
  void replace_items(const Kind& kind, std::int64_t id, const std::vector<Item>& items) {
    Json old = host_.select("SELECT uuid FROM " + kind.item_table + " WHERE " + kind.parent_column + " = ?",
                            Json::array({id}));
    host_.execute("DELETE FROM " + kind.item_table + " WHERE " + kind.parent_column + " = ?", Json::array({id}));
    for (const auto& r : old) queue(kind.item_table, r["uuid"], "delete", Json{{"uuid", r["uuid"]}}.dump());
    insert_items(kind, id, items);
    update(kind.table, id, Json{{"total_amount", total_of(items)}});
  }

  std::int64_t pending() { return host_.select("SELECT count(*) AS n FROM sync_outbox")[0]["n"]; }

  Json sync() { return host_.ok("sync_now"); }
  std::string status() { return host_.ok("sync_status")["status"]; }

 private:
  void insert_items(const Kind& kind, std::int64_t id, const std::vector<Item>& items) {
    std::string uuid = row(kind.table, id)["uuid"];
    int position = 1;
    for (const auto& i : items) {
      Json fields{{kind.parent_column, id},
                  {"position", position++},
                  {"description", i.description},
                  {"quantity", i.quantity},
                  {"unit_price", i.unit_price},
                  {"total", i.quantity * i.unit_price}};
      create(kind.item_table, fields, std::nullopt,
             Json{{kind.item_table == "invoice_items" ? "_invoice_uuid" : "_quote_uuid", uuid}});
    }
  }

  std::string name_;
  std::int64_t clock_offset_ms_ = 0;
  TempDir dir_;
  DevHost host_;
};

// Every row of the entity tables by uuid, without the local `id`, with each reference to a
// parent row replaced by that parent's uuid, so that two devices' data sets compare as equal.
// Locked invoices leave out `updated_at`, which a received lock sets to the receiver's time.
inline std::map<std::string, std::map<std::string, Json>> data_set(const fs::path& db_file,
                                                                    const std::vector<std::string>& tables = {
                                                                        "users", "customers", "appointments",
                                                                        "invoices", "invoice_items", "quotes",
                                                                        "quote_items", "products", "company_info"}) {
  std::map<std::string, std::map<std::string, Json>> out;
  auto db = sqlite::Database::open(db_file);
  if (!db) {
    ADD_FAILURE() << "cannot open " << db_file << ": " << db.error();
    return out;
  }
  auto uuid_of = [&](const std::string& table, const Json& id) -> Json {
    if (!id.is_number_integer()) return id;
    auto r = db->select("SELECT uuid FROM " + table + " WHERE id = ?", Json::array({id}));
    return r && !r->empty() ? Json{{"ref", (*r)[0]["uuid"]}} : Json{{"dangling", id}};
  };
  for (const auto& table : tables) {
    std::map<std::string, std::string> refs;
    auto keys = db->select("PRAGMA foreign_key_list(" + table + ")");
    auto all = db->select("SELECT * FROM " + table);
    if (!keys || !all) {
      ADD_FAILURE() << table << ": " << (keys ? all.error() : keys.error());
      continue;
    }
    for (const auto& fk : *keys) refs[fk["from"]] = fk["table"];
    auto& rows = out[table];
    for (auto row : *all) {
      std::string uuid = row["uuid"].is_string() ? row["uuid"].get<std::string>() : "<no uuid>";
      row.erase("id");
      // A lock stamps the receiver's own time of the change.
      if (table == "invoices" && !row["locked_at"].is_null()) row.erase("updated_at");
      for (const auto& [col, parent] : refs)
        if (row.contains(col)) row[col] = uuid_of(parent, row[col]);
      rows[uuid] = row;
    }
  }
  return out;
}

// Devices of one group: `primary` set up on the server, the others joined, each with the
// primary's data set first, as a new device gets it. Answers the pairing.
inline Json pair_devices(const std::string& url, Device& primary, const std::vector<Device*>& others) {
  for (Device* d : others)
    d->host().ok("sync_import_snapshot", Json{{"snapshot", primary.host().ok("sync_export_snapshot")}});
  Json pairing = primary.host().ok("sync_setup_primary",
                                   Json{{"serverUrl", url}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
  primary.host().ok("sync_connect");
  for (Device* d : others) {
    d->host().ok("sync_join_with_code", Json{{"pairingCode", pairing["pairing_code"]}});
    d->host().ok("sync_connect");
  }
  return pairing;
}

// Passes on every device until a round moves nothing; false when that never came.
inline bool settle_devices(const std::vector<Device*>& devices) {
  for (int round = 0; round < 30; ++round) {
    bool moved = false;
    for (Device* d : devices) {
      Json r = d->sync();
      moved = moved || r["sent"] != 0 || r["received"] != 0 || r["skipped"] != 0 || d->pending() > 0;
    }
    if (!moved) return true;
  }
  return false;
}

// The newest change of every entity that the devices published, read straight from the server's
// stream (at each point where the stream may be lost next, for a server that loses its store):
// the judge of which edit must survive, by the stamps the messages actually carry. Locks carry
// no edit and are left out, as are parts.
class PublishedStamps {
 public:
  struct Change {
    std::tuple<std::uint64_t, std::uint32_t, std::string> stamp;
    std::string operation;
    Json row;  // the payload of an upsert
  };

  void read(const std::string& url) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    jsStreamInfo* si = nullptr;
    jsErrCode jerr{};
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK || natsConnection_JetStream(&js, nc, nullptr) != NATS_OK ||
        js_GetStreamInfo(&si, js, "VELMORA_SYNC", nullptr, &jerr) != NATS_OK) {
      ADD_FAILURE() << "cannot read the stream at " << url;
    } else {
      for (std::uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq; ++seq) {
        natsMsg* msg = nullptr;
        if (js_GetMsg(&msg, js, "VELMORA_SYNC", seq, nullptr, &jerr) != NATS_OK) continue;
        take(Json::parse(std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
                         nullptr, false));
        natsMsg_Destroy(msg);
      }
    }
    if (si) jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }

  const std::map<std::pair<std::string, std::string>, Change>& newest() const { return newest_; }
  // Every change of one entity, in the order read.
  std::vector<Change> changes_of(const std::string& table, const std::string& uuid) const {
    std::vector<Change> out;
    auto [from, to] = all_.equal_range({table, uuid});
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
  }

 private:
  void take(const Json& m) {
    static const std::map<std::string, std::string> kTables{
        {"user", "users"},         {"customer", "customers"},           {"appointment", "appointments"},
        {"invoice", "invoices"},   {"invoice_item", "invoice_items"},   {"quote", "quotes"},
        {"quote_item", "quote_items"}, {"product", "products"},        {"company_info", "company_info"}};
    if (!m.is_object() || m.value("part", 0) > 0 || m.value("operation", "") == "lock") return;
    auto table = kTables.find(m.value("entity_type", ""));
    if (table == kTables.end() || !m.contains("hlc")) return;
    const Json& hlc = m["hlc"];
    Change c{{hlc["wall_time"].get<std::uint64_t>(), hlc["logical"].get<std::uint32_t>(), hlc["node_id"].get<std::string>()},
             m["operation"].get<std::string>(),
             Json::parse(m.value("encrypted_payload", "null"), nullptr, false)};
    const std::pair<std::string, std::string> key{table->second, m["entity_uuid"].get<std::string>()};
    all_.emplace(key, c);
    auto [at, fresh] = newest_.try_emplace(key, c);
    if (!fresh && c.stamp > at->second.stamp) at->second = std::move(c);
  }
  std::map<std::pair<std::string, std::string>, Change> newest_;
  std::multimap<std::pair<std::string, std::string>, Change> all_;
};

// Every entity of `table` holds on the device what its newest published change made of it: the
// columns of the upsert's row (its own local id and references to parents aside), or no row
// after a delete.
inline void expect_newest_kept(DevHost& host, const PublishedStamps& published, const std::string& table) {
  static const std::set<std::string> kLocal{"id", "created_by", "user_id", "customer_id", "invoice_id", "quote_id",
                                            "appointment_id"};
  for (const auto& [key, change] : published.newest()) {
    if (key.first != table) continue;
    Json rows = host.select("SELECT * FROM " + table + " WHERE uuid = ?", Json::array({key.second}));
    if (change.operation == "delete") {
      EXPECT_TRUE(rows.empty()) << table << " " << key.second << " was deleted last: " << rows.dump();
      continue;
    }
    if (rows.empty()) {
      ADD_FAILURE() << table << " " << key.second << " is missing; its newest change: " << change.row.dump();
      continue;
    }
    for (const auto& [column, value] : change.row.items()) {
      if (kLocal.contains(column) || column.starts_with('_') || !rows[0].contains(column)) continue;
      EXPECT_EQ(rows[0][column], value) << table << " " << key.second << " " << column << " lost its newest edit";
    }
  }
}

// Compares table by table, naming the first rows that differ.
inline void expect_same_data(const fs::path& a, const fs::path& b, const std::vector<std::string>& tables = {
                                                                         "users", "customers", "appointments",
                                                                         "invoices", "invoice_items", "quotes",
                                                                         "quote_items", "products", "company_info"}) {
  auto left = data_set(a, tables), right = data_set(b, tables);
  for (const auto& table : tables) {
    const auto& l = left[table];
    const auto& r = right[table];
    EXPECT_EQ(l.size(), r.size()) << table;
    int shown = 0;
    for (const auto& [uuid, row] : l) {
      auto it = r.find(uuid);
      if (it == r.end()) {
        if (shown++ < 3) ADD_FAILURE() << table << " " << uuid << " missing on the second device: " << row.dump();
      } else if (it->second != row) {
        if (shown++ < 3) ADD_FAILURE() << table << " " << uuid << " differs:\n  " << row.dump() << "\n  " << it->second.dump();
      }
    }
    for (const auto& [uuid, row] : r)
      if (!l.contains(uuid) && shown++ < 3) ADD_FAILURE() << table << " " << uuid << " only on the second device";
  }
}

}  // namespace velmora::synctest
