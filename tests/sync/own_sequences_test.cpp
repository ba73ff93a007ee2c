// The client's own publishes, known by their stream sequence until they are fetched back once.
#include <gtest/gtest.h>

#include "sync/own_sequences.h"

namespace velmora::sync::nats_client {
namespace {

TEST(OwnSequences, KnownOnlyForTheStreamTheyWereStoredIn) {
  OwnSequences own(100);
  own.note(1);  // no stream looked up yet: could be another stream's number
  own.observe_stream(1000);
  EXPECT_FALSE(own.take(1));

  own.note(2);
  own.observe_stream(1000);  // the same stream again keeps what it knew
  EXPECT_TRUE(own.take(2));
  EXPECT_FALSE(own.take(2));  // fetched back once, then read like any other

  own.note(3);
  own.observe_stream(2000);  // a stream made anew numbers afresh
  EXPECT_FALSE(own.take(3));

  own.note(4);
  own.forget();
  own.observe_stream(2000);
  EXPECT_FALSE(own.take(4));
}

TEST(OwnSequences, KeepsAtMostItsLimit) {
  OwnSequences own(3);
  own.observe_stream(1);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) own.note(seq);
  // The fourth found the set full and started it anew.
  EXPECT_FALSE(own.take(1));
  EXPECT_TRUE(own.take(4));
}

}  // namespace
}  // namespace velmora::sync::nats_client
