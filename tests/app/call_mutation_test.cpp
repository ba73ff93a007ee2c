// A call as both transports carry it, mutated: the dev host's request body and the window's
// message text go through one parser, then through the real dispatcher with its command table
// and bridges. Every call is answered, and every answer can be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "app/call.h"
#include "app/dispatch.h"
#include "app/startup.h"
#include "app/task_pool.h"
#include "bridges/quiet_bridge.h"
#include "crypto/field_cipher.h"
#include "support/mutation.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Mutator;

constexpr int kRounds = 20000;

// What a mutated call may reach: what needs no network, no key derivation and no file outside
// the data folder. Other names are parsed and answered, not run.
const std::set<std::string, std::less<>> kRun = {
    "encrypt_data",      "decrypt_data",       "set_encryption_key",  "is_vault_unlocked", "vault_file_exists",
    "sync_setup_primary", "sync_join_with_code", "sync_generate_qr",   "get_device_id",     "sync_config_exists",
    "bridge:sql.select", "bridge:sql.execute", "bridge:store.load",   "bridge:store.get",  "bridge:store.set"};

class CallMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformBridges platform;
    platform.shell = std::make_unique<QuietBridge>("shell");
    platform.opener = std::make_unique<QuietBridge>("opener");
    register_bridges(d_, std::move(platform));
    auto ready = d_.setup_bridges();
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(crypto::set_encryption_key(crypto::generate_encryption_key()));
  }
  void TearDown() override { crypto::lock_vault(); }

  // The answer the transport would send, or none when no answer came.
  std::optional<std::string> answer(const std::string& cmd, const Json& args) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto sent = done->get_future();
    d_.invoke(cmd, args, [done](Result<Json> r) { done->set_value(answer_text(std::move(r))); });
    if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return sent.get();
  }

  testing::TempDir dir_{testing::fast_temp_base()};
  TaskPool pool_{2};
  Dispatcher d_{AppHandle(dir_.path()), pool_};
};

// An answer as the page reads it: one JSON object, UTF-8, with "ok" or a non-empty "err" text.
bool sendable(const std::string& text) {
  if (!testing::is_utf8(text) || !nlohmann::json::accept(text)) return false;
  auto j = nlohmann::json::parse(text);
  return j.is_object() && j.size() == 1 &&
         (j.contains("ok") || (j.contains("err") && j["err"].is_string() && !j["err"].get<std::string>().empty()));
}

TEST_F(CallMutation, EveryCallIsAnsweredAndEveryAnswerCanBeSent) {
  Mutator m(testing::load_corpus("call"));
  std::size_t ran = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& text, testing::MutationFailures& failures) {
    auto call = parse_call(text);
    if (!call) {
      if (!failures.check(call.error().starts_with("malformed call: "), m, text, "not a call error: " + call.error()))
        return true;
      return failures.check(sendable(answer_text(fail(call.error()))), m, text, "unsendable: " + call.error());
    }
    if (!kRun.contains(call->cmd)) return true;
    ++ran;
    auto sent = answer(call->cmd, call->args);
    if (!sent) return failures.check(false, m, text, "no answer");
    return failures.check(sendable(*sent), m, text, "unsendable answer " + testing::escaped(*sent));
  });
  EXPECT_GT(ran, static_cast<std::size_t>(kRounds / 10));
}

TEST_F(CallMutation, TheCorpusRuns) {
  for (const auto& text : testing::load_corpus("call")) {
    auto call = parse_call(text);
    ASSERT_TRUE(call) << text << ": " << call.error();
    auto sent = answer(call->cmd, call->args);
    ASSERT_TRUE(sent) << text;
    EXPECT_TRUE(sendable(*sent)) << *sent;
  }
}

// Found by the mutations: a message that quotes bytes which are not UTF-8 could not be written
// as an answer, and the exception ended the dev host and the window (status 101).
TEST(CallAnswers, BytesThatAreNotUtf8GoOutAsReplacementCharacters) {
  auto malformed = parse_call("{\"cmd\":\"x\",\"args\":{\"a\":\"\xff\"}}");
  ASSERT_FALSE(malformed);
  const std::string text = answer_text(fail(malformed.error()));
  EXPECT_TRUE(sendable(text)) << text;
  EXPECT_EQ(answer_text(Json("caf\xc3\xa9 \xff")), R"({"ok":"caf\u00e9 \ufffd"})");
  EXPECT_EQ(answer_text(fail("Failed to read settings store settings.json: \xc3")), R"({"err":"Failed to read settings store settings.json: \ufffd"})");
}

// An answer is ASCII: one character beyond Latin-1 in a text of megabytes made the page hold
// the whole text at two bytes a character, on each of its ways through the window.
TEST(CallAnswers, AreAsciiWithEscapesForEverythingElse) {
  EXPECT_EQ(answer_text(Json::array({"Dvo\xc5\x99\xc3\xa1k", "\xf0\x9f\x98\x80"})), R"({"ok":["Dvo\u0159\u00e1k","\ud83d\ude00"]})");
  const std::string text = answer_text(Json("Dvo\xc5\x99\xc3\xa1k"));
  EXPECT_EQ(Json::parse(text)["ok"], "Dvo\xc5\x99\xc3\xa1k");
}

// A bridge that throws is answered once, with its call named, whether it had answered or not.
TEST(CallAnswers, ABridgeThatThrowsIsAnsweredOnce) {
  struct Throwing final : Bridge {
    std::string_view name() const override { return "store"; }
    void call(std::string_view method, const Json&, Reply reply) override {
      if (method == "set") reply(Json(nullptr));
      throw std::runtime_error("broken");
    }
  };
  testing::TempDir dir;
  TaskPool pool(1);
  Dispatcher d(AppHandle(dir.path()), pool);
  d.add_bridge(std::make_unique<Throwing>());
  for (const char* call : {"bridge:store.get", "bridge:store.set"}) {
    std::vector<std::string> answers;
    d.invoke(call, Json::object(), [&](Result<Json> r) { answers.push_back(answer_text(std::move(r))); });
    ASSERT_EQ(answers.size(), 1u) << call;
    EXPECT_EQ(answers[0], std::string(call) == "bridge:store.get" ? R"({"err":"store.get failed: broken"})"
                                                                   : R"({"ok":null})");
  }
}

}  // namespace
}  // namespace velmora
