#pragma once
// Drives the real command table in-process, the way the page does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/dispatch.h"
#include "support/temp_dir.h"
#include "app/task_pool.h"

namespace velmora::testing {

inline TaskPool& pool() {
  static TaskPool p(2);
  return p;
}

// A "main" command answers before invoke returns.
inline Result<Json> call(Dispatcher& d, std::string_view name, const Json& args = Json::object()) {
  std::optional<Result<Json>> out;
  d.invoke(name, args, [&](Result<Json> r) { out = std::move(r); });
  if (!out) return fail("<no synchronous answer>");
  return *out;
}

}  // namespace velmora::testing
