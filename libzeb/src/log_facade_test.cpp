/*
 * Checks that vtlog and zeb share one set of named loggers: a logger created through either is
 * found through the other, under an equal handle. Comparing with the handle for "none", a name not
 * created here, rules out a mere fallback.
 */
#include <vantrel/util/log_helpers.h>
#include <zeb/log_helpers.h>

#include <gtest/gtest.h>

namespace {

TEST(ZebLogFacade, LoggerCreatedThroughVtlogIsFoundThroughZeb) {
  vtlog::create_stdout_log("zeb-facade-shared");
  const zeb::LogHandle handle = zeb::get_log_safe("zeb-facade-shared");
  EXPECT_NE(handle, zeb::get_log_safe("none"));
  EXPECT_EQ(handle, vtlog::get_log_safe("zeb-facade-shared"));
}

TEST(ZebLogFacade, LoggerCreatedThroughZebIsFoundThroughVtlog) {
  zeb::create_stdout_log("zeb-facade-own");
  EXPECT_NE(vtlog::get_log_safe("zeb-facade-own"), vtlog::get_log_safe("none"));
  EXPECT_EQ(vtlog::get_log_safe("zeb-facade-own"), zeb::get_log_safe("zeb-facade-own"));
}

}  // namespace
