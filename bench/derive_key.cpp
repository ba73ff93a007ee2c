// derive_and_set_encryption_key against Argon2id with the same parameters, two ways, each side
// doing the same work and the two sides alternating round by round:
//  1. in process: our derivation against a bare libargon2 call (both warm, one call a round);
//  2. whole process: a process of ours that derives once against the argon2 tool deriving once,
//     both started directly (no shell) and both reading the password from a pipe.
// Which side goes first alternates with the round.
// Prints the median ratio with min and max of each last.
#include <argon2.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "rounds.h"
#include "crypto/field_cipher.h"

extern char** environ;

namespace {

using namespace velmora::bench;

constexpr const char* kPassword = "correct horse battery staple";
constexpr int kRounds = 15;


bool bare_argon2() {
  std::uint8_t out[32];
  constexpr std::string_view salt = velmora::settings::kKeyDerivationSalt;
  return argon2id_hash_raw(2, 19456, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), out, sizeof out) ==
         ARGON2_OK;
}

// Starts argv with the password on its standard input and its output discarded; waits for it.
bool run(const std::vector<std::string>& argv) {
  int in[2];
  if (::pipe(in) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc == 0 && ::write(in[1], kPassword, std::strlen(kPassword)) < 0) rc = -1;
  ::close(in[1]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The whole-process side of ours: one derivation of the password read from standard input.
  if (argc == 2 && std::string(argv[1]) == "--child") {
    std::string password;
    std::getline(std::cin, password, '\0');
    return velmora::crypto::derive_and_set_encryption_key(password) ? 0 : 1;
  }

  Sides in;
  (void)bare_argon2();
  (void)velmora::crypto::derive_and_set_encryption_key(kPassword);
  for (int round = 0; round < kRounds; ++round) {
    if (!timed_round(round, [] { return bool(velmora::crypto::derive_and_set_encryption_key(kPassword)); }, bare_argon2, in))
      return std::fprintf(stderr, "a derivation failed\n"), 1;
  }

  const std::vector<std::string> ours = {argv[0], "--child"};
  const std::vector<std::string> tool = {"argon2", std::string(velmora::settings::kKeyDerivationSalt), "-id", "-t", "2",
                                         "-k", "19456", "-p", "1", "-l", "32", "-r"};
  Sides proc;
  for (int round = 0; round < kRounds; ++round) {
    if (!timed_round(round, [&] { return run(ours); }, [&] { return run(tool); }, proc))
      return std::fprintf(stderr, "a derivation process failed\n"), 1;
  }

  auto io = spread(in.ours), ib = spread(in.bare), ir = spread(in.ratio);
  auto po = spread(proc.ours), pb = spread(proc.bare), pr = spread(proc.ratio);
  std::printf("in process: derive_and_set_encryption_key %.2f ms, libargon2 %.2f ms (medians of %d rounds)\n", io.median,
              ib.median, kRounds);
  std::printf("whole process: ours %.2f ms, argon2 tool %.2f ms (medians of %d rounds)\n", po.median, pb.median, kRounds);
  std::printf("in-process ratio %.3f (min %.3f, max %.3f)\n", ir.median, ir.min, ir.max);
  std::printf("whole-process ratio %.3f (min %.3f, max %.3f)\n", pr.median, pr.min, pr.max);
  return 0;
}
