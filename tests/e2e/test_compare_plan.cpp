// ddhost compare and plan: the device against a data set, two data sets, a download's plan.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_tool.hpp"

namespace {

std::string plan_temp_file(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("plan." + std::to_string(::getpid()) + "." + name)).string();
}

TEST(CompareTool, DeviceAgainstDataSetsAndTheDownloadPlan) {
    const auto a = plan_temp_file("a.json"), b = plan_temp_file("b.json");
    ASSERT_EQ(test::run_ddhost("upload -o " + a).status, 0);
    ASSERT_EQ(test::run_ddhost("upload -o " + b).status, 0);
    // Measured values move between the uploads; the configuration does not.
    auto same = test::run_ddhost("compare " + a);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "0 differences\n");
    EXPECT_EQ(test::run_ddhost("compare " + a + " " + b).out, "0 differences\n");

    ASSERT_EQ(test::run_ddhost("set --dataset " + b + " parEmptyCalibration=12.5").status, 0);
    auto two = test::run_ddhost("compare " + a + " " + b);
    EXPECT_NE(two.out.find("parEmptyCalibration (empty calibr.): " + a + " 15.000 m, " + b + " 12.500 m\n"),
              std::string::npos)
        << two.out;
    auto json = test::run_ddhost("compare " + b + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto diffs = nlohmann::json::parse(json.out)["differences"];
    ASSERT_EQ(diffs.size(), 1u) << json.out;
    EXPECT_EQ(diffs[0]["left"], "15.000 m");

    auto plan = test::run_ddhost("plan " + b);
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("write: parEmptyCalibration: 15.000 m -> 12.500 m\n"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("left out (a point of the linearisation table"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("plan: 1 to write, "), std::string::npos) << plan.out;

    // Bad input: a missing file, three files.
    EXPECT_EQ(test::run_ddhost("compare " + a + ".missing").status, 2);
    EXPECT_EQ(test::run_ddhost("compare " + a + " " + b + " " + a).status, 2);
    std::filesystem::remove(a);
    std::filesystem::remove(b);
}

}  // namespace
