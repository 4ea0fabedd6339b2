/*
 * Checks the value behaviour of ConnectionMetadata: copies do not share their flag,
 * self-assignment keeps it, and a moved-from object reads unhealthy but can be used again. The
 * steps within a test build on each other, so their order matters.
 */
#include <zeb/connection_metadata.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

using zeb::ConnectionMetadata;

ConnectionMetadata healthy_metadata() {
  ConnectionMetadata metadata;
  metadata.healthy(true);
  return metadata;
}

TEST(ConnectionMetadataTest, StartsUnhealthyAndCopiesAreIndependent) {
  ConnectionMetadata metadata;
  EXPECT_FALSE(metadata.healthy());
  metadata.healthy(true);
  EXPECT_TRUE(metadata.healthy());
  ConnectionMetadata copy(metadata);
  EXPECT_TRUE(copy.healthy());
  copy.healthy(false);
  EXPECT_TRUE(metadata.healthy());
  ConnectionMetadata assigned;
  assigned = metadata;
  // The source is cleared after the assignment; if both shared one state, `assigned` would turn
  // false too.
  metadata.healthy(false);
  EXPECT_TRUE(assigned.healthy());
}

TEST(ConnectionMetadataTest, SelfAssignmentKeepsTheFlag) {
  ConnectionMetadata metadata = healthy_metadata();
  // The alias makes this a self-assignment at run time without writing the same name on both
  // sides.
  ConnectionMetadata& same = metadata;
  metadata = same;
  EXPECT_TRUE(metadata.healthy());
  metadata = std::move(same);
  EXPECT_TRUE(metadata.healthy());
  metadata.healthy(false);
  EXPECT_FALSE(metadata.healthy());
}

TEST(ConnectionMetadataTest, MovedFromIsSafeToUseAndReuse) {
  ConnectionMetadata source = healthy_metadata();
  ConnectionMetadata moved(std::move(source));
  EXPECT_TRUE(moved.healthy());
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
  EXPECT_FALSE(source.healthy());
  ConnectionMetadata copy_of_moved(source);
  EXPECT_FALSE(copy_of_moved.healthy());
  // The copy was made from an object with no state, so this set has to allocate one.
  copy_of_moved.healthy(true);
  EXPECT_TRUE(copy_of_moved.healthy());
  source.healthy(true);
  EXPECT_TRUE(source.healthy());

  ConnectionMetadata target;
  target = std::move(source);
  EXPECT_TRUE(target.healthy());
  source = healthy_metadata();
  EXPECT_TRUE(source.healthy());
  ConnectionMetadata empty;
  // Empties `moved`, so the next line self-moves an object that has no state at all.
  empty = std::move(moved);
  moved = std::move(moved);
  EXPECT_FALSE(moved.healthy());
  ConnectionMetadata assigned_from_moved;
  assigned_from_moved = moved;
  EXPECT_FALSE(assigned_from_moved.healthy());
}

}  // namespace
