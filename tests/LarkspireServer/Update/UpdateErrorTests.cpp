/*
 * Checks the sentence that UpdateError's factories build around their argument, and that server()
 * sets its own kind. The archive tests compare whole messages, so they depend on the installFailed
 * wording checked here.
 */
#include "LarkspireServer/Update/UpdateError.hpp"

#include <gtest/gtest.h>

using lark::UpdateError;

TEST(UpdateError, Texts) {
  EXPECT_STREQ(UpdateError::invalidManifest("x").what(), "The update information is invalid: x");
  EXPECT_STREQ(UpdateError::server(404).what(), "The update server answered with HTTP 404.");
  EXPECT_STREQ(UpdateError::notInstallable("Just this.").what(), "Just this.");
  EXPECT_STREQ(UpdateError::verificationFailed("x").what(), "The downloaded update was rejected: x");
  EXPECT_STREQ(UpdateError::installFailed("x").what(), "The update could not be installed: x");
  EXPECT_EQ(UpdateError::server(503).kind(), UpdateError::Kind::server);
}
