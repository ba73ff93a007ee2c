// The vault and key commands of the table.
#include "crypto/commands.h"

#include "base/args.h"
#include "crypto/field_cipher.h"
#include "crypto/vault_files.h"

namespace velmora {

namespace {
// Turns a typed result into a JSON result: errors pass through unchanged, a void success becomes
// JSON null, and any other value is converted to Json.
template <class T>
Result<Json> to_json(Result<T> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}
// A list in, one answer per item out: {"ok": text} or {"err": text naming the item's index},
// so that one bad field never hides the others. A locked vault fails the whole call.
using ManyFields = Result<std::vector<Result<std::string>>> (*)(std::span<const std::string_view>);
// Reads the array under `key` from the arguments object, checks it against limit and hands all
// items to `many` in one call. It then builds one answer object per item, in the same order.
// Non-string items reach `many` as empty texts, which it answers without the key, and their
// answers are then replaced by a type error.
Result<Json> field_batch(const Json& a, std::string_view command, std::string_view key, std::size_t limit, ManyFields many) {
  auto it = a.is_object() ? a.find(key) : a.end();
  // A missing key and an explicit null both count as missing.
  if (!a.is_object() || it == a.end() || it->is_null())
    return fail(args::error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!it->is_array())
    return fail(args::error(command, key, std::string("invalid type: ") + it->type_name() + ", expected an array"));
  // The limit is checked before any text is copied or handed on, so an oversize list fails as a
  // whole.
  if (it->size() > limit) return fail(args::error(command, key, "at most " + std::to_string(limit) + " items"));
  std::vector<std::string_view> texts;
  texts.reserve(it->size());
  // The views point into the Json strings, so `a` must stay alive until `many` returns.
  for (const auto& item : *it) texts.push_back(item.is_string() ? std::string_view(item.get_ref<const std::string&>()) : "");
  auto answers = many(texts);
  // Only a failure of the whole batch, such as a locked vault, ends the call here; per-item
  // failures become "err" entries below.
  if (!answers) return fail(answers.error());
  Json out = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json& item = (*it)[i];
    // Each error is prefixed with the item's place, so the third item of "ciphertexts" reads
    // "ciphertexts[2]: ...".
    auto name = std::string(key) + "[" + std::to_string(i) + "]: ";
    if (!item.is_string())
      out.push_back(Json{{"err", name + "invalid type: " + item.type_name() + ", expected a string"}});
    else if ((*answers)[i])
      out.push_back(Json{{"ok", std::move(*(*answers)[i])}});
    else
      out.push_back(Json{{"err", name + (*answers)[i].error()}});
  }
  return out;
}

}  // namespace

// Each entry pairs a command name with where it runs and a handler that takes the JSON arguments
// and the app handle. Handlers with a text argument read it with args::text under the command's
// own name and return its error unchanged when it is missing or of the wrong type.
std::vector<Command> crypto_commands() {
  using namespace crypto;
  return {
      {"encrypt_data", Runs::Main,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         auto p = args::text(a, "plaintext", "encrypt_data");
         if (!p) return fail(p.error());
         // An empty plaintext gives an empty string without needing the key, so it works while the
         // vault is locked.
         return to_json(encrypt_data_inner(*p));
       }},
      {"decrypt_data", Runs::Main,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         auto c = args::text(a, "ciphertext", "decrypt_data");
         if (!c) return fail(c.error());
         return to_json(decrypt_data_inner(*c));
       }},
      // The lists run on the pool, each under its own copy of the key: a carry-over's or a long
      // list's calls go on at once on several cores and leave the main thread to the window.
      {"decrypt_data_batch", Runs::Task,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         // Both batch commands share field_batch and differ only in their argument key, item limit
         // and per-list function.
         return field_batch(a, "decrypt_data_batch", "ciphertexts", kMaxDecryptBatch, decrypt_data_many);
       }},
      {"encrypt_data_batch", Runs::Task,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         return field_batch(a, "encrypt_data_batch", "plaintexts", kMaxEncryptBatch, encrypt_data_many);
       }},
      {"derive_and_set_encryption_key", Runs::Main,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         auto p = args::text(a, "password", "derive_and_set_encryption_key");
         if (!p) return fail(p.error());
         return to_json(derive_and_set_encryption_key(*p));
       }},
      {"set_encryption_key", Runs::Main,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         auto k = args::text(a, "keyBase64", "set_encryption_key");
         if (!k) return fail(k.error());
         return to_json(set_encryption_key(*k));
       }},
      {"generate_encryption_key", Runs::Main,
       [](const Json&, const AppHandle&) -> Result<Json> { return Json(generate_encryption_key()); }},
      {"is_vault_unlocked", Runs::Main,
       [](const Json&, const AppHandle&) -> Result<Json> { return Json(is_vault_unlocked()); }},
      {"lock_vault", Runs::Main,
       [](const Json&, const AppHandle&) -> Result<Json> {
         // Returns null whether or not a key was installed.
         lock_vault();
         return Json(nullptr);
       }},
      {"vault_exists", Runs::Main, [](const Json&, const AppHandle& h) { return to_json(vault_exists(h)); }},
      {"vault_file_exists", Runs::Main,
       [](const Json& a, const AppHandle& h) -> Result<Json> {
         auto f = args::text(a, "filename", "vault_file_exists");
         if (!f) return fail(f.error());
         return to_json(vault_file_exists(h, *f));
       }},
      {"delete_vault_file", Runs::Main,
       [](const Json& a, const AppHandle& h) -> Result<Json> {
         auto f = args::text(a, "filename", "delete_vault_file");
         if (!f) return fail(f.error());
         return to_json(delete_vault_file(h, *f));
       }},
      {"old_key_exists", Runs::Main, [](const Json&, const AppHandle& h) { return to_json(old_key_exists(h)); }},
      {"read_old_key", Runs::Main, [](const Json&, const AppHandle& h) { return to_json(read_old_key(h)); }},
      {"delete_old_key", Runs::Main, [](const Json&, const AppHandle& h) { return to_json(delete_old_key(h)); }},
      {"get_biometric_vault_password", Runs::Main,
       [](const Json&, const AppHandle& h) { return to_json(get_biometric_vault_password(h)); }},
  };
}

}  // namespace velmora
