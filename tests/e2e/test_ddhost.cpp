// The ddhost tool end to end: identity, dump and describe, and its errors.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/workflows/lin_table.hpp"
#include "host/model/values.hpp"
#include "support/run_tool.hpp"

namespace {

test::ToolRun ddhost(const std::string& args, const std::string& component = DD_TEST_COMPONENT) {
    return test::run_ddhost(args, component);
}

}  // namespace

TEST(Ddhost, InfoShowsTheIdentityAndTheItemCounts) {
    auto r = ddhost("info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sondrix M / KTV 7x / V4.xx"), std::string::npos);
    EXPECT_NE(r.out.find("326 variables, 26 commands, 62 menus, 28 methods, 21 refresh relations, 2 unit "
                         "relations, 9 item arrays, 14 collections (488 items in all)"),
              std::string::npos)
        << r.out;
    // The status display's place names a menu the component does not register.
    EXPECT_NE(r.out.find(" 4=menuObserveTrend 5=menuObserveTrend 6=(missing: no menu __QPK__status_display) 11=menu_Simulation"),
              std::string::npos)
        << r.out;
    auto j = ddhost("info --json");
    ASSERT_EQ(j.status, 0);
    auto parsed = nlohmann::json::parse(j.out);
    EXPECT_EQ(parsed["component"]["local_version"], " 1.4.188.39");
    EXPECT_EQ(parsed["component"]["std_menu_entries"]["12"], "__QPK__connection_menu");
}

// What users read is in their words: the file as it is named, labels instead of variable names,
// states as words, and the methods and the version where they are asked for.
TEST(Ddhost, TextsShowWhatAUserKnows) {
    const struct {
        const char* args;
        int status;
        std::vector<std::string> shown;     // in the standard output and error together
        std::vector<std::string> not_shown;
    } cases[] = {
        {"info", 0, {"Server:        QPK5A_3C_0401.so in ", "\nVersion:       1.4.188.39\n"}, {".dll", ":        1.4"}},
        {"--version", 0, {"ddhost for Sondrix M / KTV 7x / V4.xx, component ", "QPK5A_3C_0401.so version 1.4.188.39\n"}, {}},
        {"", 2, {"ddhost: a command is required (ddhost --help lists the commands)\n"}, {}},
        {"run", 2, {"  Reset_Config_changed_Flag", "  Restart_Device", "ddhost: run needs the name of a method"}, {}},
        {"run nosuch", 2, {"no method named 'nosuch' (ddhost run lists the methods)"}, {}},
        {"status", 0, {"Device status: ", "Status group 1: ", "Status group 6: "}, {"xmtr_specific_status", "device_status"}},
        {"watch --count 1", 0, {"measured value: ", "output current: "}, {"parMeasuredValue", "parCurrentOutput"}},
        {"lin read", 0, {"read: the table was read from the device\n"}, {"EXIT_"}},
    };
    for (const auto& c : cases) {
        const auto r = ddhost(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        const auto text = r.out + r.err;
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.args << ": " << s << "\n" << text;
        for (const auto& s : c.not_shown) EXPECT_EQ(text.find(s), std::string::npos) << c.args << ": " << s << "\n" << text;
    }
    EXPECT_EQ(host::lin_state_words("INVALID"), "the device refused the transfer");
    EXPECT_EQ(host::lin_state_words("ENTRY_WRITE_TABLE"), "entry write table");
}

TEST(Ddhost, DumpPrintsEverySectionOfTheModel) {
    auto r = ddhost("dump --json --set parOperationCode=716 --set-text tag=12345");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::ordered_json::parse(r.out);
    for (const char* key : {"component", "registration", "variables", "commands", "menus", "methods",
                            "refresh_relations", "unit_relations", "arrays", "collections", "diagnostics"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["registration"]["items"].size(), 488u);
    EXPECT_EQ(j["registration"]["command_list"].size(), 26u);
    EXPECT_EQ(j["registration"]["relation_list"].size(), 23u);
    EXPECT_EQ(j["variables"].size(), 326u);
    EXPECT_EQ(j["commands"].size(), 26u);
    EXPECT_EQ(j["menus"].size(), 62u);
    EXPECT_EQ(j["methods"].size(), 28u);
    EXPECT_EQ(j["refresh_relations"].size(), 21u);
    EXPECT_EQ(j["unit_relations"].size(), 2u);
    EXPECT_EQ(j["arrays"].size(), 9u);
    EXPECT_EQ(j["collections"].size(), 14u);
    // Sections keep registration order.
    EXPECT_EQ(j["variables"].begin().key(), "parDVPBasicSetup2S");
    EXPECT_EQ(j["component"]["icons"]["device"]["width"], 48);
}

TEST(Ddhost, DescribePrintsOneItem) {
    auto r = ddhost("describe variable tag --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j["variables"].contains("tag"));
    EXPECT_EQ(j["variables"].size(), 1u);
    EXPECT_TRUE(j["diagnostics"].is_array());
}

TEST(Ddhost, BadInputIsAOneLineErrorWithStatus2) {
    struct Case {
        std::string args;
        std::string component;
        std::string message;
    };
    const Case cases[] = {
        {"dump --json --set no_such_variable=1", DD_TEST_COMPONENT, "ddhost: unknown variable 'no_such_variable'\n"},
        {"dump --json --set parOperationCode", DD_TEST_COMPONENT,
         "ddhost: --set expects NAME=VALUE, got 'parOperationCode'\n"},
        {"describe widget tag", DD_TEST_COMPONENT,
         "ddhost: unknown kind 'widget' (use variable, command, menu, method, relation, array or collection)\n"},
        {"describe variable Tag", DD_TEST_COMPONENT, "ddhost: no variable named 'Tag'\n"},
        {"describe command tag", DD_TEST_COMPONENT, "ddhost: no command named 'tag'\n"},
        {"info", "/no/such/QPK.so", "ddhost: /no/such/QPK.so: no such file\n"},
        {"info", DD_TEST_PLAIN_LIBRARY,
         std::string("ddhost: ") + DD_TEST_PLAIN_LIBRARY + ": not a component: entry point DllGetClassObject missing\n"},
    };
    for (const auto& c : cases) {
        auto r = ddhost(c.args, c.component);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(ddhost("frobnicate").status, 2);
}

TEST(Values, TextFormsOfValues) {
    using ddk::Value;
    const std::pair<std::string, Value> cases[] = {
        {"12", Value(12)},        {"-7", Value(-7)},          {"+3", Value(3)},        {"1.5", Value(1.5)},
        {"2e3", Value(2000.0)},   {"-0.25", Value(-0.25)},    {"@empty", ddk::Empty{}}, {"@null", ddk::Null{}},
        {"abc", Value("abc")},    {"12abc", Value("12abc")},  {"", Value("")},         {"0x10", Value("0x10")},
        {"1e999", Value("1e999")}, {"-", Value("-")},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(host::parse_value(text), expected) << text;
    EXPECT_TRUE(host::parse_value("5.0").is_real());
    EXPECT_EQ(host::format_value(Value(5.0)), "5.0");
    EXPECT_EQ(host::parse_value(host::format_value(Value(0.1))), Value(0.1));
}

TEST(Ddhost, RunReportsHowAMethodEnded) {
    auto cancelled = ddhost("run Reset_Config_changed_Flag < /dev/null");
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.out.find("cancelled: no terminal to ask on (use --yes or --no)"), std::string::npos);
    EXPECT_NE(cancelled.out.find("Reset_Config_changed_Flag: aborted (cancelled at the prompt)"), std::string::npos);

    auto done = ddhost("run Reset_Config_changed_Flag --yes");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find("Reset_Config_changed_Flag: completed"), std::string::npos);

    auto silent = ddhost("run read_MaxDist --fault '174=silent'");
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.out.find("read_MaxDist: aborted (command 174:"), std::string::npos) << silent.out;

    EXPECT_EQ(ddhost("run read_MaxDist --yes --no").status, 2);
    EXPECT_EQ(ddhost("run no_such_method").status, 2);
    EXPECT_EQ(ddhost("run read_MaxDist --fault 'x=y'").status, 2);
}
