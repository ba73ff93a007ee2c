/*
 * Checks the sync protocol records against fixed texts: enumeration names, message subjects,
 * status texts and compact JSON written in a fixed key order. The readers are strict: they skip
 * unknown keys but refuse duplicates, wrong types, out-of-range numbers, bad UTF-8 and nesting
 * beyond the depth limit. sample_message and kMessageText describe the same message, so most tests
 * edit the text and compare what is read against that value. The last test splits a large change
 * into parts that each fit a body limit and joins them back.
 */
#include "sync/protocol.h"
#include "sync/strict_json.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;
using namespace velmora::sync::protocol;

namespace {

// Its payload holds a non-ASCII letter and a JSON null as text, so writing it must escape the
// inner quotes and keep the letter as UTF-8, as kMessageText shows.
SyncMessage sample_message() {
  SyncMessage m;
  m.message_id = "6f1c2a9e-0000-4000-8000-000000000001";
  m.device_id = "0123456789abcdef";
  m.entity_type = EntityType::Customer;
  m.entity_uuid = "c-1";
  m.operation = SyncOperation::Upsert;
  m.hlc = {1700000000123, 0, "0123456789abcdef"};
  m.encrypted_payload = R"({"name":"Ä","email":null})";
  m.checksum = "";
  return m;
}

// Keys appear in the order the writer emits them, with no white space; tests compare written text
// to this byte for byte, and others locate substrings in it to edit.
const char* kMessageText =
    R"({"message_id":"6f1c2a9e-0000-4000-8000-000000000001","device_id":"0123456789abcdef","entity_type":"customer",)"
    R"("entity_uuid":"c-1","operation":"upsert","hlc":{"wall_time":1700000000123,"logical":0,)"
    R"("node_id":"0123456789abcdef"},"encrypted_payload":"{\"name\":\"Ä\",\"email\":null}","checksum":""})";

// Nine empty row lists, one per entity type, in the order of EntityType::all(); the RefusedInputs
// cases cut into this text at fixed offsets.
const char* kEmptyData =
    R"({"users":[],"customers":[],"appointments":[],"invoices":[],"invoice_items":[],"quotes":[],)"
    R"("quote_items":[],"products":[],"company_info":[]})";

}  // namespace

TEST(EntityTypeTest, TableNamesAndJsonTexts) {
  struct Case {
    EntityType type;
    const char* json;
    const char* table;
  };
  // Listed in the order of EntityType::all(), which the loop checks index by index; company_info
  // is the one type whose JSON text and table name are the same.
  const Case cases[] = {
      {EntityType::User, "user", "users"},
      {EntityType::Customer, "customer", "customers"},
      {EntityType::Appointment, "appointment", "appointments"},
      {EntityType::Invoice, "invoice", "invoices"},
      {EntityType::InvoiceItem, "invoice_item", "invoice_items"},
      {EntityType::Quote, "quote", "quotes"},
      {EntityType::QuoteItem, "quote_item", "quote_items"},
      {EntityType::Product, "product", "products"},
      {EntityType::CompanyInfo, "company_info", "company_info"},
  };
  ASSERT_EQ(std::size(cases), EntityType::all().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(EntityType::all()[i], c.type);
    EXPECT_EQ(c.type.json_text(), c.json);
    EXPECT_EQ(c.type.table_name(), c.table);
    EXPECT_EQ(EntityType::from_str(c.table), c.type) << c.table;
    EXPECT_EQ(EntityType::from_json_text(c.json), c.type) << c.json;
  }
  // from_str takes table names only, exactly.
  for (const char* text : {"customer", "Customers", " customers", "customers ", "", "invoice"}) {
    EXPECT_FALSE(EntityType::from_str(text)) << text;
  }
  EXPECT_EQ(EntityType::from_str("company_info"), EntityType::CompanyInfo);
}

TEST(SyncOperationTest, ExactTextsOnly) {
  EXPECT_EQ(sync_operation_from_str("upsert"), SyncOperation::Upsert);
  EXPECT_EQ(sync_operation_from_str("delete"), SyncOperation::Delete);
  EXPECT_EQ(sync_operation_from_str("lock"), SyncOperation::Lock);
  for (const char* text : {"Upsert", "LOCK", " delete", "insert", ""}) EXPECT_FALSE(sync_operation_from_str(text)) << text;
}

// Subjects take the form velmora.<group>.<table name>.<operation>, with the group argument used as
// given, even a non-hex "g".
TEST(SyncMessageTest, Subjects) {
  SyncMessage m = sample_message();
  EXPECT_EQ(m.subject("0123456789abcdef"), "velmora.0123456789abcdef.customers.upsert");
  m.entity_type = EntityType::Invoice;
  m.operation = SyncOperation::Lock;
  EXPECT_EQ(m.subject("00000000000000ff"), "velmora.00000000000000ff.invoices.lock");
  m.entity_type = EntityType::CompanyInfo;
  m.operation = SyncOperation::Delete;
  EXPECT_EQ(m.subject("g"), "velmora.g.company_info.delete");
}

TEST(SyncStatusTest, Texts) {
  // A default-made status reads as disabled.
  EXPECT_EQ(SyncStatus().text(), "disabled");
  EXPECT_EQ(SyncStatus(SyncStatus::Disconnected).text(), "disconnected");
  EXPECT_EQ(SyncStatus(SyncStatus::Connecting).text(), "connecting");
  EXPECT_EQ(SyncStatus(SyncStatus::Connected).text(), "connected");
  EXPECT_EQ(SyncStatus(SyncStatus::Syncing).text(), "syncing");
  // An error status carries its message apart from the plain text "error".
  auto err = SyncStatus::error("Failed to connect to NATS: refused");
  EXPECT_EQ(err.text(), "error");
  EXPECT_EQ(err.message(), "Failed to connect to NATS: refused");
}

TEST(ProtocolJsonTest, GoldenCompactTexts) {
  // device_name is nullopt here and must come out as null, not be left out.
  SyncConfig config{"nats://127.0.0.1:4222", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", UserPass{"alice", "pw"},
                    "0123456789abcdef", true, std::nullopt};
  // The largest 64-bit expiry must be written as its exact digits.
  PairingData pairing{"tls://sync.example:4222", "k", Token{"t0k"}, 18446744073709551615ULL};
  SnapshotData snapshot;
  snapshot.version = 1;
  snapshot.exported_at = "2024-05-01T12:00:00+00:00";
  snapshot.device_id = "d";
  snapshot.hlc_cursor = {5, 7, "d"};
  // Snapshot rows are JSON texts kept as strings, so they are written escaped inside the customers
  // list, and each of the nine lists is written even when empty.
  snapshot.data.customers = {R"({"id":1,"name":"A"})"};
  // The values map to sent, received, conflicts and errors in that order, as the expected text
  // shows.
  SyncResult result{2, 1, 0, {"Unknown entity type: customer"}};

  struct Case {
    const char* name;
    Result<std::string> text;
    std::string expected;
  };
  const Case cases[] = {
      {"message", to_json_text(sample_message()), kMessageText},
      {"config", to_json_text(config),
       R"({"server_url":"nats://127.0.0.1:4222","sync_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
       R"("nats_auth":{"type":"user_pass","username":"alice","password":"pw"},"device_id":"0123456789abcdef",)"
       R"("is_primary":true,"device_name":null})"},
      {"pairing", to_json_text(pairing),
       R"({"server_url":"tls://sync.example:4222","sync_key":"k","nats_auth":{"type":"token","token":"t0k"},)"
       R"("expires_at":18446744073709551615})"},
      {"nkey auth", to_text(to_json(NatsAuth(NKey{"SUAB"}))), R"({"type":"n_key","seed":"SUAB"})"},
      {"snapshot", to_json_text(snapshot),
       std::string(R"({"version":1,"exported_at":"2024-05-01T12:00:00+00:00","device_id":"d",)") +
           R"("hlc_cursor":{"wall_time":5,"logical":7,"node_id":"d"},"data":{"users":[],)" +
           R"("customers":["{\"id\":1,\"name\":\"A\"}"],"appointments":[],"invoices":[],"invoice_items":[],)" +
           R"("quotes":[],"quote_items":[],"products":[],"company_info":[]}})"},
      {"result", to_json_text(result),
       R"({"sent":2,"received":1,"conflicts":0,"errors":["Unknown entity type: customer"]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.text) << c.name << ": " << c.text.error();
    EXPECT_EQ(*c.text, c.expected) << c.name;
  }

  // A set device name is written as a string in the last position.
  config.device_name = "Laptop";
  EXPECT_NE(to_json_text(config)->find(R"("is_primary":true,"device_name":"Laptop"})"), std::string::npos);
}

TEST(ProtocolJsonTest, RoundTrips) {
  auto m = parse_sync_message(kMessageText);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, sample_message());

  // Each auth variant goes through both records that carry it; the quote in the password and the
  // non-ASCII device name test escaping on the way back.
  for (NatsAuth auth : {NatsAuth(UserPass{"u", "p\"w"}), NatsAuth(Token{"t"}), NatsAuth(NKey{"SUX"})}) {
    SyncConfig c{"nats://h:1", "k", auth, "d", false, "Büro"};
    auto back = parse_sync_config(*to_json_text(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    PairingData p{"nats://h:1", "k", auth, 42};
    auto pback = parse_pairing_data(*to_json_text(p));
    ASSERT_TRUE(pback) << pback.error();
    EXPECT_EQ(*pback, p);
  }
}

TEST(ProtocolJsonTest, WritingRefusesBytesThatAreNotUtf8) {
  SyncMessage m = sample_message();
  // 0xFF and 0xFE never occur in UTF-8, so the writer must return an error naming UTF-8 instead of
  // text.
  m.encrypted_payload = "\xff\xfe";
  auto text = to_json_text(m);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

TEST(ProtocolJsonTest, ReadersSkipUnknownKeysAtEveryLevel) {
  std::string text = kMessageText;
  // an unknown key at the top (repeated, with nested junk) and one inside hlc
  text.insert(1, R"("extra":{"a":[1,{"b":null}]},"extra":-1.5e3,)");
  // And one unknown key inside the hlc object, just before its first known key.
  text.insert(text.find(R"("wall_time")"), R"("future":true,)");
  auto m = parse_sync_message(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, sample_message());
  EXPECT_EQ(*to_json_text(*m), kMessageText);  // unknown keys are not written again

  // keys in another order, with white space around
  auto shuffled = parse_sync_message(
      " \n{\"checksum\":\"\",\"hlc\":{\"node_id\":\"n\",\"logical\":7,\"wall_time\":1},\"operation\":\"lock\","
      "\"encrypted_payload\":\"{}\",\"entity_uuid\":\"u\",\"entity_type\":\"invoice\",\"device_id\":\"d\","
      "\"message_id\":\"m\"}\t\r\n");
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(shuffled->hlc.logical, 7u);
  EXPECT_EQ(shuffled->operation, SyncOperation::Lock);
  EXPECT_EQ(shuffled->entity_type, EntityType::Invoice);
}

TEST(ProtocolJsonTest, NestedUnknownValueIsSkippedUpToTheDepthLimit) {
  // The message itself is the first level.
  const int inside = velmora::sync::strict_json::kMaxDepth - 1;
  for (int levels : {inside, inside + 1, 100000}) {
    std::string text = kMessageText;
    text.insert(1, "\"junk\":" + std::string(levels, '[') + std::string(levels, ']') + ",");
    auto m = parse_sync_message(text);
    if (levels == inside) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(*m, sample_message());
    } else {
      ASSERT_FALSE(m) << levels;
      // The message's brace is column 1 and "junk": fills columns 2 to 8, so the arrays open from
      // column 9 and the eighth, at column 16, is the ninth level; 100000 arrays fail at the same
      // spot, so reading stops at the first level too many.
      EXPECT_EQ(m.error(), "syntax error at line 1, column 16: nested deeper than 8 levels") << levels;
    }
  }
}

// Without the key, or with an explicit null, the name reads as empty, and either way it is written
// back as null.
TEST(ProtocolJsonTest, SyncConfigDeviceNameAbsentOrNull) {
  const std::string head =
      R"({"server_url":"nats://h:1","sync_key":"k","nats_auth":{"type":"token","token":"t"},)"
      R"("device_id":"d","is_primary":false)";
  const std::vector<std::string> texts{head + "}", head + R"(,"device_name":null})"};
  for (const std::string& text : texts) {
    auto c = parse_sync_config(text);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->device_name);
    EXPECT_NE(to_json_text(*c)->find(R"("device_name":null})"), std::string::npos);
  }
}

TEST(ProtocolJsonTest, NatsAuthVariants) {
  struct Case {
    const char* json;
    NatsAuth expected;
  };
  // Keys come in any order, and a key of another variant is ignored even with a wrong type, like
  // the number username under n_key.
  const Case cases[] = {
      {R"({"username":"u","password":"p","type":"user_pass"})", UserPass{"u", "p"}},
      {R"({"type":"token","token":"t","seed":"ignored"})", Token{"t"}},
      {R"({"seed":"SU","type":"n_key","username":5})", NKey{"SU"}},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"server_url":"s","sync_key":"k","expires_at":1,"nats_auth":)") + c.json + "}";
    auto p = parse_pairing_data(text);
    ASSERT_TRUE(p) << c.json << ": " << p.error();
    EXPECT_EQ(p->nats_auth, c.expected) << c.json;
    // the command argument form reads the same way
    auto arg = nats_auth_from_json(Json::parse(c.json));
    ASSERT_TRUE(arg) << arg.error();
    EXPECT_EQ(*arg, c.expected);
  }
  // The tag must be exactly n_key, the value must be an object, and a variant's own field may not
  // be null.
  EXPECT_FALSE(nats_auth_from_json(Json::parse(R"({"type":"nkey","seed":"x"})")));
  EXPECT_FALSE(nats_auth_from_json(Json("token")));
  EXPECT_FALSE(nats_auth_from_json(Json::parse(R"({"type":"token","token":null})")));
}

TEST(ProtocolJsonTest, RefusedInputs) {
  using Reader = std::function<std::string(const std::string&)>;
  // A successful read yields an empty string, which contains none of the expected fragments, so an
  // input that reads fine fails its case.
  auto err = [](auto result) { return result ? std::string() : result.error(); };
  Reader message = [&](const std::string& s) { return err(parse_sync_message(s)); };
  Reader pairing = [&](const std::string& s) { return err(parse_pairing_data(s)); };
  Reader config = [&](const std::string& s) { return err(parse_sync_config(s)); };
  Reader snapshot = [&](const std::string& s) { return err(parse_snapshot_data(s)); };

  // Only the first occurrence is replaced; the check flags a pattern that no longer occurs in
  // kMessageText, where replace at npos would throw out_of_range.
  auto msg_with = [](const std::string& from, const std::string& to) {
    std::string t = kMessageText;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Builds pairing data from a raw nats_auth text and a raw expires_at text, so number forms reach
  // the reader verbatim.
  auto pairing_with = [](const std::string& auth, const std::string& expires) {
    return R"({"server_url":"s","sync_key":"k","nats_auth":)" + auth + R"(,"expires_at":)" + expires + "}";
  };
  const std::string token = R"({"type":"token","token":"t"})";
  const std::string config_head = R"({"server_url":"s","sync_key":"k","nats_auth":{"type":"token","token":"t"},)";
  auto snapshot_with = [](const std::string& version, const std::string& data) {
    return R"({"version":)" + version +
           R"(,"exported_at":"x","device_id":"d","hlc_cursor":{"wall_time":1,"logical":0,"node_id":"d"},"data":)" +
           data + "}";
  };

  struct Case {
    const char* name;
    Reader* read;
    std::string input;
    const char* error;  // a part of the expected message
  };
  // The row-list cases cut kEmptyData at fixed offsets: "users":[], is characters 1 to 11 and
  // "customers":[], 12 to 26, so the 18 characters from 27 are exactly "appointments":[], and the
  // 10 from 1 are "users":[] without its comma. Numbers must be non-negative integers without
  // fraction or exponent that fit their width; 4294967296 and 18446744073709551616 are each one
  // past their range, and even -0 is refused.
  const Case cases[] = {
      // the shape of the input
      {"empty input", &message, "", "unexpected end of input"},
      {"text after the value", &message, std::string(kMessageText) + " {}", "unexpected content after the JSON value"},
      {"an array", &message, "[]", "expected a SyncMessage object, found an array"},
      {"byte order mark", &message, "\xEF\xBB\xBF" + std::string(kMessageText), "byte order mark"},
      {"bytes that are not UTF-8", &message, msg_with(R"("c-1")", "\"c\xff\""), "ill-formed UTF-8"},
      // missing keys and nulls
      {"no checksum", &message, msg_with(R"(,"checksum":"")", ""), "missing field `checksum`"},
      {"null checksum", &message, msg_with(R"("checksum":"")", R"("checksum":null)"),
       "invalid type for `checksum`: expected a string, found null"},
      {"no node_id", &message, msg_with(R"(,"node_id":"0123456789abcdef")", ""), "missing field `node_id` in `hlc`"},
      // repeated known keys (an unknown key may repeat)
      {"duplicate hlc", &message, msg_with(R"("checksum":"")", R"("checksum":"","hlc":{})"), "duplicate field `hlc`"},
      {"duplicate logical", &message, msg_with(R"("logical":0,)", R"("logical":0,"logical":1,)"),
       "duplicate field `logical` in `hlc`"},
      {"duplicate type", &pairing, pairing_with(R"({"type":"token","token":"t","type":"token"})", "1"),
       "duplicate field `type` in `nats_auth`"},
      {"duplicate row list", &snapshot,
       snapshot_with("1", std::string(kEmptyData).insert(1, R"("quotes":[],)")), "duplicate field `quotes` in `data`"},
      // enumeration texts
      {"plural entity type", &message, msg_with(R"("customer")", R"("customers")"), "unknown variant `customers`"},
      {"capitalised operation", &message, msg_with(R"("upsert")", R"("Upsert")"), "unknown variant `Upsert`"},
      {"nkey tag", &pairing, pairing_with(R"({"type":"nkey","seed":"s"})", "1"), "unknown variant `nkey`"},
      {"Token tag", &pairing, pairing_with(R"({"type":"Token","token":"t"})", "1"), "unknown variant `Token`"},
      {"no tag", &pairing, pairing_with(R"({"token":"t"})", "1"), "missing field `type` in `nats_auth`"},
      {"tag not a string", &pairing, pairing_with(R"({"type":1})", "1"), "invalid type for `type` in `nats_auth`"},
      {"variant key missing", &pairing, pairing_with(R"({"type":"user_pass","username":"u"})", "1"),
       "missing field `password` in `nats_auth`"},
      // number kinds and widths
      {"logical beyond 32 bits", &message, msg_with(R"("logical":0)", R"("logical":4294967296)"),
       "invalid type for `logical` in `hlc`: expected an unsigned 32-bit integer"},
      {"negative wall_time", &message, msg_with(R"("wall_time":1700000000123)", R"("wall_time":-1)"),
       "found the negative integer -1"},
      {"fractional wall_time", &message, msg_with(R"("wall_time":1700000000123)", R"("wall_time":1700000000123.0)"),
       "with a fraction or exponent"},
      {"expires_at with exponent", &pairing, pairing_with(token, "1.7e9"), "invalid type for `expires_at`"},
      {"negative expires_at", &pairing, pairing_with(token, "-5"), "invalid type for `expires_at`"},
      {"expires_at beyond 64 bits", &pairing, pairing_with(token, "18446744073709551616"),
       "invalid type for `expires_at`"},
      {"minus zero", &pairing, pairing_with(token, "-0"), "invalid type for `expires_at`"},
      {"version as text", &snapshot, snapshot_with("\"1\"", kEmptyData), "invalid type for `version`"},
      {"version beyond 32 bits", &snapshot, snapshot_with("4294967296", kEmptyData), "invalid type for `version`"},
      // other types
      {"bool as text", &config, config_head + R"("device_id":"d","is_primary":"true"})", "invalid type for `is_primary`"},
      {"device name as number", &config, config_head + R"("device_id":"d","is_primary":true,"device_name":5})",
       "invalid type for `device_name`"},
      {"auth not an object", &config, R"({"server_url":"s","sync_key":"k","nats_auth":"t"})",
       "expected a NatsAuth object"},
      {"missing row list", &snapshot, snapshot_with("1", std::string(kEmptyData).replace(27, 18, "")),
       "missing field `appointments` in `data`"},
      {"row as object", &snapshot, snapshot_with("1", std::string(kEmptyData).replace(1, 10, R"("users":[{}])")),
       "invalid type for `users[0]` in `data`: expected a string"},
      {"no hlc_cursor", &snapshot,
       R"({"version":1,"exported_at":"x","device_id":"d","data":)" + std::string(kEmptyData) + "}",
       "missing field `hlc_cursor`"},
  };
  for (const auto& c : cases) {
    // Each reader runs on its input, and the case passes when its fragment occurs anywhere in the
    // error.
    std::string error = (*c.read)(c.input);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": got \"" << error << "\"";
  }
}

// The largest value of each width is taken, and a snapshot whose nine lists are all empty equals a
// default SnapshotEntities.
TEST(ProtocolJsonTest, AcceptedEdgeValues) {
  auto p = parse_pairing_data(R"({"server_url":"s","sync_key":"k","nats_auth":{"type":"token","token":"t"},)"
                              R"("expires_at":18446744073709551615})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->expires_at, 18446744073709551615ULL);

  std::string logical_max = kMessageText;
  // The 11 characters replaced are exactly "logical":0.
  logical_max.replace(logical_max.find(R"("logical":0)"), 11, R"("logical":4294967295)");
  auto m = parse_sync_message(logical_max);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->hlc.logical, 4294967295u);

  auto all_empty = parse_snapshot_data(
      R"({"version":1,"exported_at":"x","device_id":"d","hlc_cursor":{"wall_time":1,"logical":0,"node_id":"d"},"data":)" +
      std::string(kEmptyData) + "}");
  ASSERT_TRUE(all_empty) << all_empty.error();
  EXPECT_EQ(all_empty->data, SnapshotEntities{});
}

TEST(SyncMessageTest, LargeChangesGoInPartsThatFitAndAddUpToTheChange) {
  SyncMessage m = sample_message();
  // Characters of one, two and three bytes and some that JSON writes escaped.
  std::string payload;
  while (payload.size() < 300000) payload += "{\"logo\":\"data:AbC+/==\"} Ä € \\ \n\t";
  // A payload of at least 300000 bytes plus an additions value with nested quotes forces a split
  // into more than four parts.
  m.encrypted_payload = payload;
  // 65536 bytes, the limit each written part's JSON text must stay within.
  const std::size_t max_body = 64 * 1024;
  m.additions = Json{{"_items", Json::array({Json{{"uuid", "i-1"}, {"notes", "\"quoted\""}}})}};
  auto parts = split_message(m, max_body);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_GT(parts->size(), 4u);
  std::vector<SyncMessage> read_back;
  // Each part is numbered from 1 and knows the total; its id is the change's id with "#n"
  // appended, which change_id_of strips again; and it must read back equal to itself.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const SyncMessage& p = (*parts)[i];
    auto body = to_json_text(p);
    ASSERT_TRUE(body) << body.error();
    EXPECT_LE(body->size(), max_body) << i;
    EXPECT_EQ(p.part, i + 1);
    EXPECT_EQ(p.parts, parts->size());
    EXPECT_EQ(p.message_id, m.message_id + "#" + std::to_string(i + 1));
    EXPECT_EQ(change_id_of(p), m.message_id);
    // No reader of the bare protocol takes a part for a row: its payload is no JSON at all.
    EXPECT_EQ(p.encrypted_payload, "");
    EXPECT_TRUE(p.additions.is_null());
    auto read = parse_sync_message(*body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, p);
    read_back.push_back(std::move(*read));
  }
  // Joining the parts read back, in order, must restore the change exactly, including its payload
  // and additions.
  auto joined = join_parts(read_back);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, m);
  // Out of order, or with a part of another change among them, they make nothing.
  std::swap(read_back[1], read_back[2]);
  EXPECT_FALSE(join_parts(read_back));
  // Swapping back restores the order, so the next failure comes from the changed hlc alone.
  std::swap(read_back[1], read_back[2]);
  read_back[2].hlc.logical += 1;
  EXPECT_FALSE(join_parts(read_back));

  // Parts of earlier builds: pieces of the payload itself, the first part's frame for the rest.
  std::vector<SyncMessage> older;
  // Three parts whose payloads concatenate to {"name":"Old"}; each is written and read back first,
  // as it would arrive.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    SyncMessage p = sample_message();
    p.message_id += "#" + std::to_string(i);
    p.part = i;
    p.parts = 3;
    p.encrypted_payload = std::string(i == 1 ? "{\"name\":" : i == 2 ? "\"Old\"" : "}");
    auto read = parse_sync_message(*to_json_text(p));
    ASSERT_TRUE(read) << read.error();
    older.push_back(std::move(*read));
  }
  auto old_whole = join_parts(older);
  ASSERT_TRUE(old_whole) << old_whole.error();
  EXPECT_EQ(old_whole->encrypted_payload, R"({"name":"Old"})");
  // The joined change drops the "#1" suffix from its id and is no longer marked as split.
  EXPECT_EQ(old_whole->message_id, sample_message().message_id);
  EXPECT_EQ(old_whole->parts, 0u);

  // A delete never goes in parts; nor does a change above the largest one kept in parts.
  SyncMessage removal = m;
  removal.operation = SyncOperation::Delete;
  EXPECT_FALSE(split_message(removal, max_body));
  SyncMessage huge = sample_message();
  huge.encrypted_payload.assign(kMaxChangeBytes, 'x');
  // A payload of exactly kMaxChangeBytes is already refused, even with 1 MiB bodies.
  EXPECT_FALSE(split_message(huge, 1024 * 1024));

  // A change that fits goes whole, with no part fields on the wire.
  auto whole = split_message(sample_message(), max_body);
  ASSERT_TRUE(whole);
  // A change that fits yields exactly one part.
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(*to_json_text(whole->front()), kMessageText);
  // More parts than allowed are refused before anything is sent.
  m.encrypted_payload.assign(kMaxParts * 2000, 'x');
  // Each part's framing takes some of its 2000 bytes, so kMaxParts * 2000 payload bytes need more
  // than kMaxParts parts.
  EXPECT_FALSE(split_message(m, 2000));

  // part must lie from 1 to parts, a count of one is refused, part cannot be left out when parts
  // is present, and both must be numbers.
  struct Case {
    const char* fields;
    bool ok;
  } cases[] = {
      {R"("part":2,"parts":3)", true},  {R"("part":0,"parts":3)", false}, {R"("part":4,"parts":3)", false},
      {R"("part":1,"parts":1)", false}, {R"("parts":3)", false},          {R"("part":1,"parts":"3")", false},
  };
  for (const auto& c : cases) {
    std::string text = kMessageText;
    // Inserted before the closing brace of kMessageText, after the checksum key.
    text.insert(text.size() - 1, std::string(",") + c.fields);
    EXPECT_EQ(parse_sync_message(text).has_value(), c.ok) << c.fields;
  }
}
