// The real gateway exports the utilities: a block plug-in that has only their
// headers calls each of them inside the vantrel process, opened with lazy
// binding, so only a real call shows that a symbol is there.

#include <gtest/gtest.h>

#include "gateway_process.h"

namespace {

TEST(GatewayExportTest, BlockPluginCallsEveryUtilityInsideTheGateway) {
  vttest::GatewayOptions options;
  options.env["VT_EXT_LIB_PATH"] = VT_TEST_PLUGIN_ROOT "/utils_probe_block";
  options.config_json = R"({"blocks": {"probe": {"type": "UTILSPROBE"}}})";
  vttest::GatewayProcess gateway(options);
  EXPECT_TRUE(gateway.wait_for_data_file_containing("probe.probe", "ok")) << gateway.transcript();
  gateway.signal(SIGTERM);
  const auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
}

}  // namespace
