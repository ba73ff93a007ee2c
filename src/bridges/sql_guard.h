#pragma once
// What the page's own SQL may do on a connection of the "sql" bridge. The authorizer refuses what
// would reach native code, other files, the file's settings or the bridge's transactions, naming
// the reason where it can; the bridge's own statements (migrations, a batch's BEGIN and COMMIT)
// pass. Only what is prepared and run inside a PageStatements scope is the page's.
#include <string>

#include "base/sqlite.h"

namespace velmora::sql {

class Guard {
 public:
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // SQLite keeps the guard's address: it must stay where it is while the connection is open.
  void install(const sqlite::Database& db);

 private:
  friend class PageStatements;
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);
  int pragma(const char* name, const char* value);
  int refuse(std::string why);

  bool page_statement_ = false;  // the page's own SQL is being prepared or run
  std::string refusal_;          // why the authorizer refused the page's statement, when it says why
};

// Marks what is prepared and run while it lives as the page's, whatever way that ends.
class PageStatements {
 public:
  explicit PageStatements(Guard& g);
  ~PageStatements();
  PageStatements(const PageStatements&) = delete;
  PageStatements& operator=(const PageStatements&) = delete;

  // The error of a failed statement: the guard's reason when it refused one, else SQLite's.
  std::string error(std::string sqlite_text) const;

 private:
  Guard& g_;
};

}  // namespace velmora::sql
