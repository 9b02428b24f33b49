// Runs the ddhost program with the component under test and captures what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

// The audit trail of the writes of every ddhost the tests start goes to a store in the build tree,
// never the user's (the test runner's own DDHOST_DB wins).
inline const bool kTestStore = [] {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return ::setenv("DDHOST_DB", (dir / "tests-plant.db").c_str(), 0) == 0;
}();

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `args` go to the shell as written (quote what needs it). Tests run in parallel processes, so
// every run writes files of its own.
inline ToolRun run_ddhost(const std::string& args, const std::string& component = DD_TEST_COMPONENT) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    static int runs = 0;
    const auto stem = "ddhost." + std::to_string(::getpid()) + "." + std::to_string(++runs);
    const auto out = (dir / (stem + ".out")).string(), err = (dir / (stem + ".err")).string();
    const std::string cmd =
        std::string(DD_TEST_DDHOST) + " --component '" + component + "' " + args + " >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace test
