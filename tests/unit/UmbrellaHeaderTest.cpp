// Included first and alone: the umbrella header needs nothing before it.
#include <veltrane/veltrane.h>

#include <gtest/gtest.h>

namespace {

TEST(UmbrellaHeader, BringsTheWholeApi) {
    veltrane::VeltraneParams params;
    params.amount = veltrane::Money::parse("15 TWD")->amountField();
    EXPECT_EQ(params.amount, "1500");
    EXPECT_FALSE(veltrane::setConfigurationKey("not a key"));
    EXPECT_EQ(veltrane::codes::kSuccess, "00");
    EXPECT_TRUE(veltrane::web::URL::fromString("https://example.test/"));
}

}  // namespace
