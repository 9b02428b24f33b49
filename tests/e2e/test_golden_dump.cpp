// The component's whole answer (`ddhost dump --json`) for a set of configurations, compared byte
// for byte with reviewed dumps kept in tests/fixtures/golden: a change to how the component is
// built must not change what it says. DD_UPDATE_GOLDEN=1 writes the dumps anew (review the diff).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>


namespace {

struct Configuration {
    const char* name;
    const char* settings;
};

// Locked and unlocked, metric and imperial, WHG mode, level and ullage with and without a table
// in customer units: the conditions the component's rules turn on.
const Configuration kConfigurations[] = {
    {"default", ""},
    {"unlocked", "--set parOperationCode=716 --set-text tag=12345"},
    {"imperial", "--set parOperationCode=716 --set parDistanceUnit=44"},
    {"whg", "--set parOperationCode=47214 --set parOperationMode=1"},
    {"level_table", "--set parOperationCode=716 --set parLevelUllageMode=0 --set parLinearisation=4 --set parCustomerUnit=43"},
    {"ullage_manual", "--set parOperationCode=716 --set parLevelUllageMode=2 --set parLinearisation=241 --set parCustomerUnit=112"},
};

int shell(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace

TEST(GoldenDump, TheComponentSaysWhatTheReviewedDumpsSay) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const bool update = std::getenv("DD_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : kConfigurations) {
        SCOPED_TRACE(c.name);
        const auto out = (dir / (std::string("golden.") + c.name + ".json")).string();
        const auto golden = std::string(DD_TEST_GOLDEN_DIR) + "/" + c.name + ".json.gz";
        // The component's folder differs from one build tree to the next.
        const auto dump = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' dump --json " +
                          c.settings + " | sed 's|\"server_path\": \".*\"|\"server_path\": \"FOLDER\"|' > " + out;
        ASSERT_EQ(shell(dump), 0) << dump;
        if (update) {
            ASSERT_EQ(shell("gzip -9 -n -c " + out + " > " + golden), 0);
            continue;
        }
        const auto diff = "gzip -dc " + golden + " | diff - " + out + " | head -20 >&2";
        EXPECT_EQ(shell("gzip -dc " + golden + " | cmp -s - " + out), 0)
            << "the dump differs from " << golden << " (first lines of the diff on stderr)" << (shell(diff), "");
        std::filesystem::remove(out);
    }
}
