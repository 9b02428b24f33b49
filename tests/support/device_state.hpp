// The simulated transmitter's non-volatile state as its state file holds it, for comparing a device
// before and after a workflow, and such states compared with a tolerance for values that went over
// the wire as 32-bit floats.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "device/state_file.hpp"

namespace test {

inline nlohmann::json device_state(device::Transmitter& d) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto file = dir / ("device-state-" + std::to_string(::getpid()) + ".json");
    device::save_state(d, file.string());
    std::ifstream in(file);
    auto j = nlohmann::json::parse(in);
    std::filesystem::remove(file);
    // The count of accepted writes moves with every write, also one that puts a value back: it says
    // that the device was written, not what it holds.
    j.erase("config_change_counter");
    return j;
}

// Every difference between two states, numbers equal within a relative 1e-6.
inline void expect_same_state(const nlohmann::json& a, const nlohmann::json& b, const std::string& path = "") {
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>(), y = b.get<double>();
        EXPECT_LE(std::abs(x - y), 1e-6 * std::max({1.0, std::abs(x), std::abs(y)})) << path << ": " << x << " vs " << y;
    } else if (a.is_object() && b.is_object()) {
        for (const auto& [k, v] : a.items()) {
            if (!b.contains(k)) {
                ADD_FAILURE() << path << "/" << k << " only before";
                continue;
            }
            expect_same_state(v, b[k], path + "/" + k);
        }
        for (const auto& [k, v] : b.items())
            if (!a.contains(k)) ADD_FAILURE() << path << "/" << k << " only after";
    } else if (a.is_array() && b.is_array() && a.size() == b.size()) {
        for (std::size_t i = 0; i < a.size(); ++i) expect_same_state(a[i], b[i], path + "/" + std::to_string(i));
    } else {
        EXPECT_EQ(a, b) << path;
    }
}

}  // namespace test
