// derive_and_set_encryption_key against the argon2 command-line tool with the same parameters.
// Prints the ratio last (target <= 1.1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings.h"
#include "crypto/field_cipher.h"

using Clock = std::chrono::steady_clock;

int main() {
  constexpr int n = 20;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!velmora::crypto::derive_and_set_encryption_key("correct horse battery staple")) return 1;
  }
  double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;

  std::string cmd = "echo -n 'correct horse battery staple' | argon2 " + std::string(velmora::settings::kKeyDerivationSalt) +
                    " -id -t 2 -k 19456 -p 1 -l 32 -r > /dev/null";
  auto t1 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "argon2 tool failed\n");
      return 1;
    }
  }
  double cli = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / n;
  std::printf("derive_and_set_encryption_key %.2f ms, argon2 tool %.2f ms per derivation\n", ours, cli);
  std::printf("ratio %.3f (target <= 1.1)\n", ours / cli);
}
