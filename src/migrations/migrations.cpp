#include "migrations/migrations.h"

namespace velmora::migrations {

const std::vector<Migration>& all() {
  static const std::vector<Migration> list;
  return list;
}

}  // namespace velmora::migrations
