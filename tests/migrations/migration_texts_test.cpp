// The migration texts are part of every database ever created: each applied text is recorded by
// its checksum and compared at every start. These digests were taken once from the texts as
// released; a stray blank in a literal makes them differ.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrations/runner.h"
#include "migrations/migrations.h"

namespace velmora {
namespace {

// One released migration: its version, its description and the lowercase hex SHA-256 of its SQL
// text.
struct Expected {
  std::int64_t version;
  std::string_view description;
  std::string_view sha256;
};

// Listed in the order migrations::all() returns them, and entry i is compared with element i, so
// inserting, dropping or reordering a migration fails the test. A new migration needs a new entry
// here with its digest. The digests of existing entries must stay as they are, since databases
// already hold them.
constexpr Expected kExpected[] = {
    {1, "create users table for biometric auth",
     "a28d4ba25e76e1050722731dd3761e6c1bde9f1657003aab3c6c6e450a1f5edb"},
    {2, "create customers table",
     "12ab273a6bdb176ea537cb03a64349cbfa7c0e8ee28162543d6b94aec044e7cb"},
    {3, "create appointments table",
     "4dd320660054e22876c133da4368e1a087d4025491798eddebb2a4fdc38ab98e"},
    {4, "create invoices table",
     "4120a009dce0df1b4ba7929e658632baa60d732be048dae2ab31f2c2bcf14e4a"},
    {5, "create invoice_items table",
     "fd925487f0a6f6e67d98dda0343316ca7732f453f44860b0581c3fd7f65b57ea"},
    {6, "create company_info table",
     "0ed0d5120cc074bfa394d741578e4e647365a16ea9ac40ab9e85f0d386406de2"},
    {7, "create quotes table",
     "6118f83c418e8761c5b6f838bedc88c43bb5fd324de2265b131807815ac7e109"},
    {8, "create quote_items table",
     "9f0d317d0af27cbe76c415c852ee63d97036ec65171e1414fae949ce1b86f118"},
    {9, "add unit column to invoice_items",
     "be8eac3d7e63aee10b3f3ee146aa80de818bb25ad4216da124f78a1f1f79f1ac"},
    {10, "add unit column to quote_items",
     "0947eb3ef8e4815ee8b86a8a0359150f654f9f6b30dd5e66fbad2508cb9c0a97"},
    {11, "add bank_name to company_info",
     "8f0fb62761edbb9b269d3d33a165ca8e731f1b01f79c2906925827d473918038"},
    {12, "add tax_rate and discount to invoice_items",
     "ed66964ec7c5b0c187875509e10df25d71b2673e19a7bcdcf3a00d329ffa8c94"},
    {13, "add tax_rate and discount to quote_items",
     "fbef5875d872874122e271d509ed3ff0cb5211cdf221baee0b908d4e97690ce8"},
    {14, "add header_text, footer_text, delivery_date, reference_number to invoices",
     "6253207811b06c9392b966217e3c21ab717ed35fdb182a287ee89e8a20fb129d"},
    {15, "add header_text, footer_text to quotes",
     "ea4972bddb36d3601a1cffe649cbeaa70617f58e84583342feffbc77debcf351"},
    {16, "add onboarding_completed to users",
     "5f04900f5238064817a12be6a8f040ac31e9f8ed387477a917d894ce19d1ee1e"},
    {17, "create products table",
     "6d6a9cfcd082157e377e7854a330f5f7bc7f8d2c17d7f0151dd712eaeadf5b2c"},
    {18, "add default header/footer templates to company_info",
     "9b04795462146eb43de3f030f2b4e0a6d6ba3f0e6c68b25ec9cac24bd9a4d39a"},
    {19, "add contact_person to company_info",
     "c7f881afdd2c537d5a16a53c1dc556e28d73cd002d9b10f152733e13b1387b63"},
    {20, "add uuid columns to all entity tables",
     "ed5bc831b3283545ff3ed4b5506da1b512e5b7b05a6f32fb4221cd8d948ff8b9"},
    {21, "add soft delete columns to syncable entities",
     "04d4821ef583faadb2876900bcf04ab166ed4be9a6b979011acb850fed27338e"},
    {22, "create sync_device table for device identity",
     "90e44f3e5908c67761ce1a3a3da9486b310f4f2446a23d1950b242ee398d43f7"},
    {23, "create sync_metadata table for change tracking",
     "4262faad7d5086f2977a77684c7d6909658ba1ca6c733f108e9716c25c48c2b4"},
    {24, "create sync_outbox table for offline queue",
     "92f8e9c3f97b04e6334ceeecabc279e6f26d3a2b49ac4d54004d6d152cc0eee6"},
    {25, "create sync_cursor table for sync resumption",
     "98297a75d2d9fe2185d16eba020778c6690820776eec6c26fc34bbd765226ac3"},
    {26, "make customer_id nullable in invoices table",
     "8f7e1f9cf1979ed6fe2f73275ff23a92efe1f0c88d6df08ed2840fac42e74de5"},
    {27, "add currency columns to company_info, invoices, and quotes",
     "7af44a829bc70887d1e6da2a9021f7e77aeaab03df99bfd371fabf18a79c6dfa"},
    {28, "add notes column to invoice_items and quote_items",
     "416ebf9396980b6b3180625d824544784c3aa52b1985412fb9cb710bd4cfd835"},
    {29, "add paid_at column to invoices",
     "d4198af493b5e491abba552c2f6d9e54ebdee9315003c105b4db5700001d734b"},
    {30, "add indexes on references, list orders and the outbox order",
     "40fa483035434092125c502773e88f92955ae77f75e1461d0ee3e0922f0bb1f6"},
    {31, "create sync_inbox, sync_parts and sync_state tables and the sync lookup indexes",
     "779dc1d786cd95d23eb20f7e7a0f6380449bdda3f7342030c441b60c8e058d0b"},
    {32, "add indexes on documents whose number carries a suffix",
     "27d4d144d2c4589be34429445457153f136748d583f172d81688bec4c7eb178c"},
    {33, "keep one company_info row per user",
     "10acb8aa6a1f8322f73ae11ddd98f14c94d68fe33cdd0d38320941fef6e1b086"},
    {34, "let two locked invoices share a number",
     "3596105c09aec311cb475e8a5ee14c65a78db25cc514808c024ed284925f2b3a"},
};

// The count must match first, so an extra or missing migration fails before any entry is compared.
// Then each entry's version, description and checksum are checked, and SCOPED_TRACE names the
// version in any failure.
TEST(MigrationTexts, EveryVersionMatchesItsPublishedTextByteForByte) {
  const auto& list = migrations::all();
  ASSERT_EQ(list.size(), std::size(kExpected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("version " + std::to_string(kExpected[i].version));
    EXPECT_EQ(list[i].version, kExpected[i].version);
    EXPECT_EQ(list[i].description, kExpected[i].description);
    EXPECT_EQ(migrations::checksum(list[i].sql), kExpected[i].sha256);
  }
}

// A tab, a blank before a line feed, or a final line feed or blank would each change a checksum;
// this test names the cause where the digest test only shows a mismatch. " \n" catches blanks at
// line ends inside the text, and ends_with(' ') catches one at its very end.
TEST(MigrationTexts, TextsHoldNoTabTrailingBlankOrFinalLineFeed) {
  for (const auto& m : migrations::all()) {
    SCOPED_TRACE("version " + std::to_string(m.version));
    EXPECT_EQ(m.sql.find('\t'), std::string_view::npos);
    EXPECT_EQ(m.sql.find(" \n"), std::string_view::npos);
    EXPECT_FALSE(m.sql.ends_with('\n') || m.sql.ends_with(' '));
  }
}

// Only versions 26 and 34 carry without_foreign_keys; every other migration, including any added
// later, must leave the flag false.
TEST(MigrationTexts, OnlyTheInvoiceRebuildsRunWithoutForeignKeys) {
  for (const auto& m : migrations::all()) EXPECT_EQ(m.without_foreign_keys, m.version == 26 || m.version == 34) << m.version;
}

// The expected values are the well-known SHA-256 digests of the empty string and of "abc", so
// checksum is plain SHA-256 over the given bytes, written in lowercase hex.
TEST(MigrationTexts, ChecksumIsLowerCaseHexSha256) {
  EXPECT_EQ(migrations::checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(migrations::checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora
