/*
 * Reads typed values from a call's arguments object and formats argument errors that name the key
 * and the command. A missing key and a JSON null are treated alike: as missing for required values
 * and as absent for optional text.
 */
#include "base/args.h"

namespace velmora::args {

std::string error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

namespace {
const Json* find(const Json& args, std::string_view key) {
  // Arguments that are not an object, such as an array or a number, make every key look missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

Result<std::string> text(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find(args, key);
  // For example, text({}, "id", "load") fails with "invalid args `id` for command `load`: command
  // load missing required key id".
  if (!v || v->is_null()) return fail(error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!v->is_string()) return fail(error(command, key, std::string("invalid type: ") + v->type_name() + ", expected a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(error(command, key, std::string("invalid type: ") + v->type_name() + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<const Json*> object(const Json& args, std::string_view key, std::string_view command) {
  const Json* v = find(args, key);
  if (!v || v->is_null()) return fail(error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  if (!v->is_object()) return fail(error(command, key, std::string("invalid type: ") + v->type_name() + ", expected an object"));
  // The pointer refers into args and stays valid only while args lives unchanged.
  return v;
}

}  // namespace velmora::args
