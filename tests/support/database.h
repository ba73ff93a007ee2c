#pragma once
// Reads and writes a test database directly, failing the test on an error.
#include <gtest/gtest.h>

#include <string_view>

#include "base/json.h"
#include "base/sqlite.h"

namespace velmora::testing {

inline Json rows(const sqlite::Database& db, std::string_view q, const Json& values = Json::array()) {
  auto r = db.select(q, values);
  if (!r) ADD_FAILURE() << q << ": " << r.error();
  return r ? *r : Json::array();
}

inline void run(const sqlite::Database& db, std::string_view q, const Json& values = Json::array()) {
  auto r = db.execute(q, values);
  if (!r) ADD_FAILURE() << q << ": " << r.error();
}

}  // namespace velmora::testing
