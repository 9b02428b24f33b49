// ddhost compare and plan: the device against a data set, two data sets, a download's plan.
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
    // The table is planned as the download treats it: written by its hook, here unchanged.
    EXPECT_EQ(plan.out.find("left out (a point of the linearisation table"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find("plan: 1 to write, "), std::string::npos) << plan.out;

    // A table point that differs is a difference, and the plan writes it.
    {
        std::ifstream in(b);
        auto j = nlohmann::ordered_json::parse(in);
        j["values"]["LE_InputVolume_1_5"] = 7.5;
        std::ofstream(b) << j.dump(2);
    }
    auto point = test::run_ddhost("compare " + b + " --json");
    ASSERT_EQ(point.status, 0) << point.err;
    bool seen = false;
    const auto point_json = nlohmann::json::parse(point.out);
    for (const auto& d : point_json["differences"])
        seen = seen || (d["name"] == "LE_InputVolume_1_5" && d["right"].get<std::string>().starts_with("7.5"));
    EXPECT_TRUE(seen) << point.out;
    auto point_plan = test::run_ddhost("plan " + b);
    EXPECT_NE(point_plan.out.find("write: LE_InputVolume_1_5: "), std::string::npos) << point_plan.out;
    EXPECT_NE(point_plan.out.find("plan: 2 to write, "), std::string::npos) << point_plan.out;

    // Quantities, not bare numbers: a data set converted to feet holds the device's lengths (only the
    // unit differs); one whose unit was changed without converting them does not.
    const auto feet = plan_temp_file("feet.json"), relabelled = plan_temp_file("relabelled.json");
    std::filesystem::copy_file(a, feet, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(test::run_ddhost("set --dataset " + feet + " parDistanceUnit=ft").status, 0);
    auto converted = test::run_ddhost("compare " + feet + " --json");
    ASSERT_EQ(converted.status, 0) << converted.err;
    const auto converted_json = nlohmann::json::parse(converted.out);
    for (const auto& d : converted_json["differences"])
        EXPECT_TRUE(d["name"] == "parDistanceUnit" || d["name"] == "parCustomerUnit") << d.dump();
    auto feet_plan = test::run_ddhost("plan " + feet);
    EXPECT_NE(feet_plan.out.find("unchanged"), std::string::npos) << feet_plan.out;
    EXPECT_EQ(feet_plan.out.find("write: parEmptyCalibration"), std::string::npos) << feet_plan.out;
    {
        std::ifstream in(a);
        auto j = nlohmann::ordered_json::parse(in);
        j["values"]["parDistanceUnit"] = 44;
        std::ofstream(relabelled) << j.dump(2);
    }
    auto bare = test::run_ddhost("compare " + relabelled);
    EXPECT_NE(bare.out.find("parEmptyCalibration (empty calibr.): device 15.000 m, " + relabelled + " 15.000 ft\n"),
              std::string::npos)
        << bare.out;
    std::filesystem::remove(feet);
    std::filesystem::remove(relabelled);

    // Bad input: a missing file, three files.
    EXPECT_EQ(test::run_ddhost("compare " + a + ".missing").status, 2);
    EXPECT_EQ(test::run_ddhost("compare " + a + " " + b + " " + a).status, 2);
    std::filesystem::remove(a);
    std::filesystem::remove(b);
}

}  // namespace
