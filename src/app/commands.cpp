/*
 * Builds one table on first call: the crypto commands first, then the sync commands appended after
 * them.
 */
#include "app/commands.h"

#include "crypto/commands.h"
#include "sync_commands/commands.h"

namespace velmora {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all = crypto_commands();
    for (auto& c : sync_commands::commands()) all.push_back(std::move(c));
    return all;
  }();
  return table;
}

}  // namespace velmora
