// What a pass puts on the wire, read back by a reader of the test's own (the NATS client library
// itself, the message parsed as plain JSON) and applied by a receiver written here from the
// protocol alone: the row's payload exactly, the keys in their order, parents before their items.
// And a sent invoice against edits made beside it, on three devices in every order.
// Threads: each dev host's sync commands on its worker pool beside its main loop and libnats' threads.
#include <nats/nats.h>

#include <algorithm>
#include <regex>
#include <set>
#include <tuple>

#include "bridges/sql_bridge.h"
#include "migrations/migrations.h"
#include "support.h"

namespace velmora::synctest {
namespace {

struct WireMessage {
  std::string subject;
  Json body;
};

// Every message the stream holds, in stream order, straight from the server.
std::vector<WireMessage> read_stream(const std::string& url) {
  std::vector<WireMessage> out;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    ADD_FAILURE() << "cannot connect to " << url;
    return out;
  }
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    for (std::uint64_t seq = 1;; ++seq) {
      natsMsg* msg = nullptr;
      jsErrCode jerr{};
      if (js_GetMsg(&msg, js, "VELMORA_SYNC", seq, nullptr, &jerr) != NATS_OK) break;
      std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      out.push_back({natsMsg_GetSubject(msg), Json::parse(data)});
      natsMsg_Destroy(msg);
    }
    jsCtx_Destroy(js);
  }
  natsConnection_Destroy(nc);
  return out;
}

// The apply step of a device that knows the protocol and nothing of this build: the table of the
// entity kind, the newest stamp wins, the upsert writes the payload's keys (sorted, "id" and the
// parent uuid keys left out, the parent's local id put in), a delete removes by uuid, a lock sets
// `locked_at` of an unlocked invoice, and the stamp is recorded. A stored row is updated in place.
class BareReceiver {
 public:
  explicit BareReceiver(const fs::path& file) {
    auto opened = sql::open_migrated(file, migrations::all());
    EXPECT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    (void)db_.exec("PRAGMA foreign_keys = ON");
  }

  // "applied", "not newer" or the failure.
  std::string apply(const Json& m) {
    static const std::map<std::string, std::string> kTables{
        {"user", "users"},       {"customer", "customers"},   {"appointment", "appointments"},
        {"invoice", "invoices"}, {"invoice_item", "invoice_items"}, {"quote", "quotes"},
        {"quote_item", "quote_items"}, {"product", "products"}, {"company_info", "company_info"}};
    const std::string table = kTables.at(m["entity_type"].get<std::string>());
    const std::string uuid = m["entity_uuid"];
    const Json& hlc = m["hlc"];
    auto recorded = db_.select(
        "SELECT hlc_wall_time, hlc_logical, hlc_node_id FROM sync_metadata WHERE entity_uuid = ? AND entity_type = ?",
        Json::array({uuid, table}));
    if (!recorded) return "Failed to query sync_metadata: " + recorded.error();
    if (!recorded->empty()) {
      const Json& r = (*recorded)[0];
      auto in = std::make_tuple(hlc["wall_time"].get<std::uint64_t>(), hlc["logical"].get<std::uint32_t>(),
                                hlc["node_id"].get<std::string>());
      auto have = std::make_tuple(r["hlc_wall_time"].get<std::uint64_t>(), r["hlc_logical"].get<std::uint32_t>(),
                                  r["hlc_node_id"].get<std::string>());
      if (!(in > have)) return "not newer";
    }
    const std::string op = m["operation"];
    if (op == "upsert") {
      Json payload = Json::parse(m["encrypted_payload"].get<std::string>(), nullptr, false);
      if (payload.is_discarded()) return "Failed to parse payload";
      if (!payload.is_object()) return "Payload is not an object";
      std::optional<std::int64_t> invoice_id, quote_id;
      for (auto [key, parent] : {std::pair{"_invoice_uuid", "invoices"}, std::pair{"_quote_uuid", "quotes"}}) {
        if (!payload.contains(key) || !payload[key].is_string()) continue;
        auto found = db_.select(std::string("SELECT id FROM ") + parent + " WHERE uuid = ?", Json::array({payload[key]}));
        if (found && !found->empty()) (std::string(key) == "_invoice_uuid" ? invoice_id : quote_id) = (*found)[0]["id"];
      }
      std::vector<std::string> keys;
      for (const auto& [key, value] : payload.items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      static const std::regex kColumn("[A-Za-z_][A-Za-z0-9_]*");
      std::vector<std::string> columns;
      Json values = Json::array();
      for (const auto& key : keys) {
        if (key == "_invoice_uuid" || key == "_quote_uuid" || key == "id") continue;
        if (!std::regex_match(key, kColumn)) return "Invalid column name: " + key;
        const Json& v = payload[key];
        columns.push_back(key);
        if (key == "invoice_id" && table == "invoice_items" && invoice_id) values.push_back(std::to_string(*invoice_id));
        else if (key == "quote_id" && table == "quote_items" && quote_id) values.push_back(std::to_string(*quote_id));
        else if (v.is_null()) values.push_back(nullptr);
        else if (v.is_boolean()) values.push_back(v.get<bool>() ? "1" : "0");
        else if (v.is_string()) values.push_back(v.get<std::string>());
        else values.push_back(v.dump());
      }
      if (std::find(columns.begin(), columns.end(), "uuid") == columns.end()) {
        columns.push_back("uuid");
        values.push_back(uuid);
      }
      auto stored = db_.select("SELECT 1 FROM " + table + " WHERE uuid = ?", Json::array({uuid}));
      std::string sql;
      if (stored && !stored->empty()) {
        sql = "UPDATE " + table + " SET ";
        for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i] + " = ?";
        sql += " WHERE uuid = ?";
        values.push_back(uuid);
      } else {
        std::string names, marks;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          names += (i ? ", " : "") + columns[i];
          marks += i ? ", ?" : "?";
        }
        sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
      }
      if (auto r = db_.execute(sql, values); !r) return "Failed to upsert entity: " + r.error();
    } else if (op == "delete") {
      if (auto r = db_.execute("DELETE FROM " + table + " WHERE uuid = ?", Json::array({uuid})); !r)
        return "Failed to delete entity: " + r.error();
    } else {
      Json payload = Json::parse(m["encrypted_payload"].get<std::string>(), nullptr, false);
      if (payload.is_discarded()) return "Failed to parse payload";
      if (table == "invoices" && payload.is_object() && payload.contains("locked_at") && payload["locked_at"].is_string()) {
        if (auto r = db_.execute("UPDATE invoices SET locked_at = ?, updated_at = ? WHERE uuid = ? AND locked_at IS NULL",
                                 Json::array({payload["locked_at"], iso_at(now_ms()), uuid}));
            !r)
          return "Failed to lock invoice: " + r.error();
      }
    }
    if (auto r = db_.execute("INSERT OR REPLACE INTO sync_metadata (entity_uuid, entity_type, hlc_wall_time, hlc_logical, "
                             "hlc_node_id, checksum, is_synced, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
                             Json::array({uuid, table, hlc["wall_time"], hlc["logical"], hlc["node_id"], m["checksum"],
                                          iso_at(now_ms()), iso_at(now_ms())}));
        !r)
      return "Failed to update sync_metadata: " + r.error();
    return "applied";
  }

 private:
  sqlite::Database db_;
};

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::NatsServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  void pair(Device& primary, std::vector<Device*> others) {
    Json code = primary.host().ok("sync_setup_primary",
                                  Json{{"serverUrl", server->url()}, {"auth", {{"type", "token"}, {"token", "unused"}}}});
    for (Device* d : others) d->host().ok("sync_join_with_code", Json{{"pairingCode", code["pairing_code"]}});
    primary.host().ok("sync_connect");
    for (Device* d : others) d->host().ok("sync_connect");
  }

  // Passes until nothing more comes; answers the conflicts counted on the way.
  std::int64_t drain(Device& d) {
    std::int64_t conflicts = 0;
    for (int i = 0; i < 20; ++i) {
      Json r = d.sync();
      EXPECT_EQ(r["errors"], Json::array()) << d.name();
      conflicts += r["conflicts"].get<std::int64_t>();
      if (r["received"] == 0 && r["sent"] == 0) break;
    }
    return conflicts;
  }

  std::unique_ptr<testkit::NatsServer> server;
};

TEST_F(Wire, EveryKindOfChangeIsReadAndAppliedByAReceiverThatKnowsOnlyTheProtocol) {
  Device a{"a"}, b{"b"};
  pair(a, {&b});
  // Every kind of change this build sends, in the order the data layer queues them.
  const std::int64_t user = a.create_user("Owner");
  a.update("users", user, Json{{"name", "Owner Renamed"}});
  const std::int64_t kept = a.create_customer("Kept", user);
  a.update("customers", kept, Json{{"name", "Kept Renamed"}});
  a.remove("customers", a.create_customer("Gone", user));
  a.create("company_info", Json{{"user_id", user}, {"company_name", "Firm"}});
  a.remove("products", a.create("products", Json{{"user_id", user}, {"name", "Old"}, {"unit_price", 1.0}}));
  a.create("products", Json{{"user_id", user}, {"name", "Consulting"}, {"unit_price", 95.0}, {"unit", "hour"}});
  a.create("appointments", Json{{"customer_id", kept}, {"user_id", user}, {"title", "Visit"},
                                {"start_time", "2025-03-14T09:00"}, {"end_time", "2025-03-14T10:00"}});
  // Made and changed before any pass: the first version must still come before its items.
  const std::int64_t edited = a.create_invoice("INV-1", user, kept, {{"Design", 2, 80}, {"Hosting", 1, 12}});
  a.replace_items(Device::invoices(), edited, {{"Design", 3, 80}});
  a.lock_invoice(edited, "JVBERi0xLjQK");
  a.update("invoices", edited, Json{{"status", "paid"}, {"paid_at", "2025-03-20"}});
  a.delete_document("invoices", a.create_invoice("INV-2", user, kept, {{"Gone", 1, 1}}));
  const std::int64_t quote = a.create_quote("A-1", user, kept, {{"Plan", 2, 50}});
  a.replace_items(Device::quotes(), quote, {{"Plan", 1, 50}, {"Extra", 1, 5}});
  // A lock whose PDF is larger than the server takes in one message goes in parts.
  std::string pdf;
  for (std::size_t i = 0; pdf.size() < 1536 * 1024; ++i) pdf += static_cast<char>('a' + i % 26);
  const std::int64_t big = a.create_invoice("INV-BIG", user, kept, {{"Work", 1, 100}});
  a.lock_invoice(big, pdf);

  std::map<std::string, Json> outbox;  // by message id
  for (const auto& r : a.host().select("SELECT message_id, entity_type, operation, payload FROM sync_outbox"))
    outbox[r["message_id"]] = r;
  Json sent = a.sync();
  ASSERT_EQ(sent["errors"], Json::array());
  EXPECT_EQ(a.pending(), 0);

  // Field by field as the protocol writes a change.
  static const std::map<std::string, std::string> kTable{
      {"user", "users"},       {"customer", "customers"},   {"appointment", "appointments"},
      {"invoice", "invoices"}, {"invoice_item", "invoice_items"}, {"quote", "quotes"},
      {"quote_item", "quote_items"}, {"product", "products"}, {"company_info", "company_info"}};
  const std::vector<std::string> kKeys{"message_id", "entity_type", "entity_uuid", "operation", "hlc",
                                       "encrypted_payload", "checksum"};
  std::vector<WireMessage> stream = read_stream(server->url());
  ASSERT_FALSE(stream.empty());
  std::string group;
  std::set<std::string> kinds;
  std::size_t singles = 0;
  for (const auto& [subject, body] : stream) {
    SCOPED_TRACE(body.dump().substr(0, 300));
    ASSERT_TRUE(body.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    ASSERT_GE(keys.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
              (std::vector<std::string>{"message_id", "device_id", "entity_type", "entity_uuid", "operation", "hlc",
                                        "encrypted_payload", "checksum"}));
    for (std::size_t i = 8; i < keys.size(); ++i)
      EXPECT_TRUE(keys[i] == "additions" || keys[i] == "part" || keys[i] == "parts" || keys[i] == "piece") << keys[i];
    for (const char* key : {"message_id", "device_id", "entity_type", "entity_uuid", "operation", "encrypted_payload",
                            "checksum"})
      EXPECT_TRUE(body[key].is_string()) << key;
    EXPECT_EQ(body["checksum"], "");
    const Json& hlc = body["hlc"];
    ASSERT_TRUE(hlc.is_object());
    std::vector<std::string> hlc_keys;
    for (const auto& [key, value] : hlc.items()) hlc_keys.push_back(key);
    EXPECT_EQ(hlc_keys, (std::vector<std::string>{"wall_time", "logical", "node_id"}));
    EXPECT_TRUE(hlc["wall_time"].is_number_unsigned() && hlc["logical"].is_number_unsigned());
    EXPECT_EQ(hlc["node_id"], body["device_id"]);
    ASSERT_TRUE(kTable.contains(body["entity_type"]));
    const std::string table = kTable.at(body["entity_type"]);
    const std::string op = body["operation"];
    EXPECT_TRUE(op == "upsert" || op == "delete" || op == "lock");
    static const std::regex kSubject(R"(velmora\.([0-9a-f]{16})\.([a-z_]+)\.([a-z]+))");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(subject, parts, kSubject)) << subject;
    if (group.empty()) group = parts[1];
    EXPECT_EQ(parts[1], group);
    EXPECT_EQ(parts[2], table);
    EXPECT_EQ(parts[3], op);
    if (body.contains("parts")) {
      // A part: no payload a reader could take for a row.
      EXPECT_EQ(body["encrypted_payload"], "");
      continue;
    }
    ++singles;
    kinds.insert(table + " " + op);
    // The outbox payload, byte for byte.
    auto row = outbox.find(body["message_id"]);
    ASSERT_NE(row, outbox.end()) << "no outbox row " << body["message_id"];
    EXPECT_EQ(body["encrypted_payload"], row->second["payload"]);
    EXPECT_EQ(table, row->second["entity_type"]);
    EXPECT_EQ(op, row->second["operation"]);
  }
  // The two changes of the first pass left; every row but the big lock went as one message.
  EXPECT_EQ(singles, outbox.size() - 1);
  EXPECT_EQ(kinds, (std::set<std::string>{"users upsert", "customers upsert", "customers delete", "company_info upsert",
                                          "products upsert", "products delete", "appointments upsert",
                                          "invoices upsert", "invoices delete", "invoices lock", "invoice_items upsert",
                                          "invoice_items delete", "quotes upsert", "quote_items upsert",
                                          "quote_items delete"}));

  // Applied in the order received by the receiver of the bare protocol, on a fresh database.
  TempDir fresh;
  {
    BareReceiver bare(fresh.path() / "invoice.db");
    for (const auto& [subject, body] : stream) {
      const std::string outcome = bare.apply(body);
      if (body.contains("parts")) EXPECT_EQ(outcome, "Failed to parse payload") << "a part wrote a row";
      else EXPECT_EQ(outcome, "applied") << body.dump().substr(0, 300);
    }
  }
  // It holds what the sender holds, but for the lock that came in parts.
  auto mine = data_set(a.host().db_file()), theirs = data_set(fresh.path() / "invoice.db");
  const std::string big_uuid = a.row("invoices", big)["uuid"];
  for (auto* set : {&mine, &theirs})
    for (const char* column : {"locked_at", "pdf_data", "updated_at"}) (*set)["invoices"][big_uuid].erase(column);
  for (const auto& [table, rows] : mine) EXPECT_EQ(rows, theirs[table]) << table;

  // This build reads the same messages and gets everything.
  EXPECT_EQ(drain(b), 0);
  expect_same_data(a.host().db_file(), b.host().db_file());
  EXPECT_EQ(b.host().select("SELECT pdf_data FROM invoices WHERE invoice_number = 'INV-BIG'")[0]["pdf_data"], pdf);
}

// A is the device that sends (locks) the invoice, B edits it meanwhile, C only watches.
enum class Order { LockFirst, EditFirst, WatcherSeesTheEditFirst };

class LockAgainstEdit : public Wire, public ::testing::WithParamInterface<Order> {};

TEST_P(LockAgainstEdit, TheSentInvoiceHoldsOnEveryDeviceAndTheEditLosesAsAConflict) {
  Device a{"a"}, b{"b"}, c{"c"};
  pair(a, {&b, &c});
  const std::int64_t user = a.create_user("Owner");
  const std::int64_t customer = a.create_customer("Alpha", user);
  const std::int64_t other = a.create_customer("Beta", user);
  const std::int64_t invoice = a.create_invoice("INV-7", user, customer, {{"Design", 1, 100}, {"Hosting", 1, 19}});
  a.sync();
  drain(b);
  drain(c);
  const std::string uuid = a.row("invoices", invoice)["uuid"];
  auto id_on = [&](Device& d) {
    return d.host().select("SELECT id FROM invoices WHERE uuid = ?", Json::array({uuid}))[0]["id"].get<std::int64_t>();
  };
  auto customer_on = [&](Device& d, std::int64_t local_on_a) {
    std::string cu = a.row("customers", local_on_a)["uuid"];
    return d.host().select("SELECT id FROM customers WHERE uuid = ?", Json::array({cu}))[0]["id"].get<std::int64_t>();
  };
  // B's edit: another customer, other items and amount, and a status, all offline.
  auto edit_on_b = [&] {
    b.replace_items(Device::invoices(), id_on(b), {{"Cheap", 1, 1}});
    b.update("invoices", id_on(b),
             Json{{"customer_id", customer_on(b, other)}, {"customer_name", "Beta"}, {"status", "sent"}});
  };
  std::map<std::string, std::int64_t> conflicts;
  auto pass = [&](Device& d) { conflicts[d.name()] += d.sync()["conflicts"].get<std::int64_t>(); };
  switch (GetParam()) {
    case Order::LockFirst:
      a.lock_invoice(invoice, "JVBERi0xLjQK");
      pass(a);
      edit_on_b();
      pass(b);
      pass(c);
      break;
    case Order::EditFirst:
      edit_on_b();
      pass(b);
      a.lock_invoice(invoice, "JVBERi0xLjQK");
      pass(a);
      pass(c);
      break;
    case Order::WatcherSeesTheEditFirst:
      edit_on_b();
      pass(b);
      pass(c);
      a.lock_invoice(invoice, "JVBERi0xLjQK");
      pass(a);
      pass(c);
      break;
  }
  for (int round = 0; round < 3; ++round)
    for (Device* d : {&a, &b, &c}) conflicts[d->name()] += drain(*d);

  expect_same_data(a.host().db_file(), b.host().db_file());
  expect_same_data(a.host().db_file(), c.host().db_file());
  // The invoice as it was sent, on every device; what the screens allow on a sent invoice
  // (its status) follows the newest edit.
  for (Device* d : {&a, &b, &c}) {
    SCOPED_TRACE(d->name());
    Json row = d->host().select(
        "SELECT i.invoice_number, c.name AS customer, i.customer_name, i.total_amount, i.invoice_date, i.status, "
        "i.pdf_data, i.locked_at IS NOT NULL AS locked FROM invoices i JOIN customers c ON c.id = i.customer_id "
        "WHERE i.uuid = ?",
        Json::array({uuid}));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], Json::parse(R"({"invoice_number":"INV-7","customer":"Alpha","customer_name":"Customer of INV-7",
        "total_amount":119.0,"invoice_date":"2025-03-14","status":"sent","pdf_data":"JVBERi0xLjQK","locked":1})"));
    EXPECT_EQ(d->host().select("SELECT description FROM invoice_items WHERE invoice_id = ? ORDER BY position",
                               Json::array({id_on(*d)})),
              Json::parse(R"([{"description":"Design"},{"description":"Hosting"}])"));
    // Each device met the losing edit once: refused it, or undid it when the lock came.
    EXPECT_GE(conflicts[d->name()], 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, LockAgainstEdit,
                         ::testing::Values(Order::LockFirst, Order::EditFirst, Order::WatcherSeesTheEditFirst));

// A waiting change past its age is dropped by the next pass, and the status says so once.
TEST_F(Wire, AWaitingChangePastItsAgeIsDroppedAndReportedOnce) {
  Device a{"a"}, b{"b"};
  pair(a, {&b});
  {
    auto db = sqlite::Database::open(b.host().db_file());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("INSERT INTO sync_inbox (message_id, entity_type, entity_uuid, operation, hlc_wall_time, "
                         "hlc_logical, hlc_node_id, message, waits_for, reason, received_at) VALUES ('m', 'customers', "
                         "'u', 'upsert', 1, 0, 'n', '{}', 'users x', 'r', '2020-01-01T00:00:00.000Z')"));
  }
  EXPECT_EQ(b.host().ok("sync_status")["waiting"], 1);
  b.sync();
  Json status = b.host().ok("sync_status");
  EXPECT_EQ(status["waiting"], 0);
  ASSERT_TRUE(status.contains("dropped")) << status.dump();
  EXPECT_NE(status["dropped"].get<std::string>().find("1 waited longer than 30 days"), std::string::npos);
  EXPECT_FALSE(b.host().ok("sync_status").contains("dropped"));
}

}  // namespace
}  // namespace velmora::synctest
