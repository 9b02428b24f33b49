// The menu tree view: languages, value formats, marks, the tree's shape and the menu command.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "host/views/menu_view.hpp"
#include "support/run_tool.hpp"
#include "support/test_model.hpp"

namespace {

// A hand-made source of items, for the tree's own rules.
struct FakeSource final : host::MenuSource {
    std::map<std::string, ddk::MenuDefPtr> menus;
    std::map<std::string, ddk::VariableDefPtr> variables;
    std::map<std::string, ddk::MethodDefPtr> methods;
    std::map<std::string, int> computed;

    bool has(const std::string& name, std::int32_t kind) override {
        if (kind == ddk::kMenu) return menus.count(name) != 0;
        if (kind == ddk::kVariable) return variables.count(name) != 0;
        if (kind == ddk::kMethod) return methods.count(name) != 0;
        return false;
    }
    ddk::MenuDefPtr menu(const std::string& name) override {
        ++computed[name];
        return menus.at(name);
    }
    ddk::VariableDefPtr variable(const std::string& name) override { return variables.at(name); }
    ddk::MethodDefPtr method(const std::string& name) override { return methods.at(name); }

    ddk::MenuDefPtr& add_menu(const std::string& name, std::optional<std::string> label) {
        auto& m = menus[name];
        m = std::make_shared<ddk::MenuDef>();
        m->Label = std::move(label);
        return m;
    }
    void entry(const std::string& menu, const std::string& name, std::int32_t kind, bool read_only = false) {
        auto item = std::make_shared<ddk::MenuItemDef>();
        if (!name.empty()) item->Ref = ddk::make_ref(name, kind);
        if (read_only) item->SetQualifier(ddk::kQualifierReadOnly, true);
        menus.at(menu)->Items->Add(item, 0, 0);
    }
    ddk::VariableDef& add_variable(const std::string& name, std::string label, ddk::Value value) {
        auto& v = variables[name];
        v = std::make_shared<ddk::VariableDef>();
        v->Label = std::move(label);
        v->Value = std::move(value);
        v->TypeDef->Type = ddk::kFloat;
        return *v;
    }
};

ddk::VariableDef typed(std::int32_t type, ddk::Value value) {
    ddk::VariableDef v;
    v.TypeDef->Type = type;
    v.Value = std::move(value);
    return v;
}

void add_enum(ddk::VariableDef& v, std::int32_t value, std::string text) {
    auto e = std::make_shared<ddk::EnumValueDef>();
    e->Value = value;
    e->Description = std::move(text);
    v.TypeDef->AddEnum(value, e);
}

void add_bit(ddk::VariableDef& v, std::int32_t mask, std::string text) {
    auto e = std::make_shared<ddk::BitEnumValueDef>();
    e->Value = mask;
    e->Description = std::move(text);
    v.TypeDef->AddBitEnum(mask, e);
}

}  // namespace

TEST(MenuViewText, LanguageSegmentElseEnglishAndNeverATag) {
    struct Case {
        const char* text;
        const char* lang;
        const char* shown;
    };
    const Case cases[] = {
        {"|en|off|de|aus|fr|Inactif|es|desconectado|it|disattivato|nl|uit", "nl", "uit"},
        {"|en|off|de|aus|fr|Inactif", "it", "off"},
        {"Communication|de|Kommunikation", "de", "Kommunikation"},
        {"Communication|de|Kommunikation", "fr", "Communication"},
        {"Spcl|fr|Spcl|de|Spez|kt|.b.Spcl.e.", "kt", ".b.Spcl.e."},
        {"|en|Matrix group sel.     |de|Matrixgruppenausw.  ", "de", "Matrixgruppenausw.  "},
        {"|de|nur deutsch", "en", "nur deutsch"},
        {"", "de", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host::localized(c.text, c.lang), c.shown) << c.text << " in " << c.lang;
}

TEST(MenuViewFormat, DisplayFormatsAreCheckedBeforeUse) {
    struct Case {
        const char* format;
        ddk::Value value;
        bool integer_type;
        const char* shown;
    };
    const Case cases[] = {
        {"9.3f", 1.5, false, "    1.500"},
        {".4f", 2, false, "2.0000"},
        {"%G", 0.001, false, "0.001"},
        {"%G", 7, true, "7"},
        {"5u", 42, true, "   42"},
        {"01u", 7, true, "7"},
        {"4i", -3, true, "  -3"},
        {"%ld", 12, true, "12"},            // length modifiers are ours to choose
        {"%.2f m", 1.5, false, "1.50 m"},  // text around one conversion
        {"100%% %.1f", 1.25, false, "100% 1.2"},
        {"5u", 2.5, true, "2.5"},           // no integer conversion of a fraction
        {"5u", -1, true, "-1"},             // nor of a negative value
        {"3u", 12, false, "12"},            // a float is never printed as an integer
        {"%s", 3.5, false, "3.5"},
        {"%n", 3.5, false, "3.5"},
        {"%*d", 3, true, "3"},
        {"%d%d", 3, true, "3"},
        {"%f%", 3.5, false, "3.5"},
        {"%999f", 3.5, false, "3.5"},
        {"", 3.5, false, "3.5"},
        {"abc", 3.5, false, "3.5"},
        {"%a", 3.5, false, "3.5"},
        {"5.1fm", 3.5, false, "3.5"},  // a format without '%' is the conversion alone
        {"9.3f", "n/a", false, "n/a"},  // a text value is shown as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::format_number(c.value, c.format, c.integer_type), c.shown) << '"' << c.format << '"';
}

TEST(MenuViewFormat, ValuesFollowTheVariablesType) {
    auto unit = typed(ddk::kEnumerated, 45);
    add_enum(unit, 45, "|en|m|de|m");
    add_enum(unit, 44, "|en|ft|de|Fuß");
    auto unknown = typed(ddk::kEnumerated, 9);
    auto status = typed(ddk::kBitEnumerated, 0x83);
    add_bit(status, 0x01, "|en|primary variable out of limits|de|PV außerhalb");
    add_bit(status, 0x80, "Device malfunction");
    auto no_bits = typed(ddk::kBitEnumerated, 0);
    auto tag = typed(ddk::kPackedAscii, "TANK 12 ");
    auto date = typed(ddk::kDate, (15 << 16) | (10 << 8) | 123);
    auto bad_date = typed(ddk::kDate, (0 << 16) | (13 << 8) | 1);
    auto level = typed(ddk::kFloat, 3.25);
    level.TypeDef->DisplayFormat = "8.3f";
    auto count = typed(ddk::kUnsignedInteger, 17);
    count.TypeDef->DisplayFormat = "3u";
    auto empty = typed(ddk::kFloat, ddk::Empty{});
    auto null = typed(ddk::kEnumerated, ddk::Null{});
    auto untyped = ddk::VariableDef();
    untyped.Value = 0.5;

    struct Case {
        const ddk::VariableDef& def;
        const char* lang;
        const char* shown;
    };
    const Case cases[] = {
        {unit, "en", "m"},
        {unit, "kt", "m"},
        {unknown, "en", "9"},
        {status, "de", "PV außerhalb, Device malfunction, 0x2"},
        {no_bits, "en", "(none)"},
        {tag, "en", "TANK 12 "},
        {date, "en", "2023-10-15"},
        {bad_date, "en", "3329"},
        {level, "en", "   3.250"},
        {count, "en", " 17"},
        {empty, "en", "—"},
        {null, "en", "—"},
        {untyped, "en", "0.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(host::format_variable_value(c.def, c.lang), c.shown) << c.shown;
    unit.Value = 44;
    EXPECT_EQ(host::format_variable_value(unit, "de"), "Fuß");
}

TEST(MenuViewTree, MarksValuesUnitsAndLineBreaks) {
    FakeSource s;
    s.add_menu("root", "|en|Top|de|Oben");
    s.entry("root", "sub", ddk::kMenu);
    s.entry("root", "level", ddk::kVariable, true);
    s.entry("root", "fixed", ddk::kVariable);
    s.entry("root", "solid", ddk::kVariable);
    s.entry("root", "reset", ddk::kMethod);
    s.entry("root", "", ddk::kVariable);
    s.add_menu("sub", "|en|Two\r\nlines|de|Zwei\r\nZeilen");
    s.entry("sub", "fixed", ddk::kVariable);
    auto& level = s.add_variable("level", "|en|Level|de|Füllstand", 2.5);
    level.TypeDef->DisplayFormat = "6.2f";
    level.ConstantUnit = "|en|m";
    auto& fixed = s.add_variable("fixed", "Fixed", 1);
    fixed.SetHandling(ddk::kHandlingRead, true);
    fixed.SetHandling(ddk::kHandlingWrite, false);
    s.add_variable("solid", "Solid", ddk::Empty{}).Validity = false;
    s.methods["reset"] = std::make_shared<ddk::MethodDef>();

    EXPECT_EQ(host::render_menu_tree(host::build_menu_tree(s, "root")),
              "Top\n"
              "  Two\n"
              "  lines\n"
              "    Fixed: 1  [read-only]\n"
              "  Level: 2.50 m  [read-only]\n"
              "  Fixed: 1  [read-only]\n"
              "  reset  [method]\n"
              "  (unresolved reference)\n");
    host::MenuViewOptions all;
    all.all = true;
    all.language = "de";
    all.depth = 1;
    EXPECT_EQ(host::render_menu_tree(host::build_menu_tree(s, "root", all)),
              "Oben\n"
              "  Zwei\n"
              "  Zeilen  [...]\n"
              "  Füllstand: 2.50 m  [read-only]\n"
              "  Fixed: 1  [read-only]\n"
              "  Solid: —  [n/a]\n"
              "  reset  [method]\n"
              "  (unresolved reference)\n");
}

TEST(MenuViewTree, SubmenuOpenAboveIsShownButNotOpenedAgain) {
    FakeSource s;
    s.add_menu("a", "A");
    s.add_menu("b", "B");
    s.entry("a", "b", ddk::kMenu);
    s.entry("a", "b", ddk::kMenu);  // the same submenu twice is no cycle
    s.entry("b", "a", ddk::kMenu);
    s.entry("b", "b", ddk::kMenu);
    auto tree = host::build_menu_tree(s, "a");
    EXPECT_EQ(host::render_menu_tree(tree),
              "A\n"
              "  B\n"
              "    A  [cycle]\n"
              "    B  [cycle]\n"
              "  B\n"
              "    A  [cycle]\n"
              "    B  [cycle]\n");
    auto j = host::menu_tree_json(tree);
    EXPECT_EQ(j["children"][0]["children"][0]["cycle"], true);
    EXPECT_EQ(j["children"][0]["children"][0]["expanded"], false);
    EXPECT_TRUE(j["children"][0]["children"][0]["children"].empty());
}

TEST(MenuViewTree, JsonHoldsTheSameTreeAsData) {
    FakeSource s;
    s.add_menu("root", std::nullopt);
    s.entry("root", "level", ddk::kVariable, true);
    s.entry("root", "reset", ddk::kMethod);
    auto& level = s.add_variable("level", "|en|Level|de|Füllstand", 2.5);
    level.ConstantUnit = "|en|m|de|m";
    auto reset = std::make_shared<ddk::MethodDef>();
    reset->Label = "|en|Reset|de|Rücksetzen";
    s.methods["reset"] = reset;
    host::MenuViewOptions de;
    de.language = "de";
    auto j = host::menu_tree_json(host::build_menu_tree(s, "root", de));
    EXPECT_EQ(j, host::Json::parse(R"({"label": null, "kind": "menu", "name": "root", "value": null, "unit": null,
        "read_only": false, "valid": true, "expanded": true, "cycle": false, "children": [
          {"label": "Füllstand", "kind": "variable", "name": "level", "value": "2.5", "unit": "m",
           "read_only": true, "valid": true, "children": []},
          {"label": "Rücksetzen", "kind": "method", "name": "reset", "value": null, "unit": null,
           "read_only": false, "valid": true, "children": []}]})"));
}

TEST(MenuViewTree, BadInputIsAUsageError) {
    FakeSource s;
    s.add_menu("root", "Root");
    host::MenuViewOptions o;
    EXPECT_THROW(host::build_menu_tree(s, "nothing", o), host::UsageError);
    for (const char* lang : {"DE", "deu", "", "d1"}) {
        o.language = lang;
        EXPECT_THROW(host::build_menu_tree(s, "root", o), host::UsageError) << lang;
    }
}

namespace {

// The component's own model as the source.
struct TestModelSource final : host::MenuSource {
    test::TestModel& m;
    explicit TestModelSource(test::TestModel& model) : m(model) {}
    bool has(const std::string& name, std::int32_t kind) override { return m.registry.find(name, kind) != nullptr; }
    ddk::MenuDefPtr menu(const std::string& name) override { return m.menu(name); }
    ddk::VariableDefPtr variable(const std::string& name) override {
        m.registry.find(name, ddk::kVariable)->AsVariable()->Value = m.values.get(name);
        return m.registered_variable(name);
    }
    ddk::MethodDefPtr method(const std::string& name) override { return m.method(name); }
};

std::vector<std::string> child_names(const host::MenuNode& n) {
    std::vector<std::string> out;
    for (const auto& c : n.children) out.push_back(c.name);
    return out;
}

}  // namespace

TEST(MenuViewTree, DeviceMenusWithValidityAndProtection) {
    test::TestModel m;
    TestModelSource s(m);
    m.set("parMediaType", 0);
    m.set("parOperationMode", 1);
    auto tree = host::build_menu_tree(s, "CALIBRATION");
    EXPECT_EQ(tree.label, "basic setup");
    auto shown = child_names(tree);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "parDielectricConstantSolid"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "parDielectricConstant"), 1);
    for (const auto& c : tree.children) {
        EXPECT_TRUE(c.valid) << c.name;
        EXPECT_TRUE(c.read_only) << c.name;
    }
    host::MenuViewOptions all;
    all.all = true;
    auto full = host::build_menu_tree(s, "CALIBRATION", all);
    EXPECT_EQ(full.children.size(), 17u);
    EXPECT_GT(full.children.size(), tree.children.size());

    auto root = host::build_menu_tree(s, "root_menu");
    EXPECT_EQ(root.label, "Online");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[0].label, "Matrix group sel.     ");
    EXPECT_EQ(root.children[0].children.size(), 8u);
    EXPECT_EQ(child_names(root.children[1])[3], "device_id");
}

namespace {

test::ToolRun ddhost_menu(const std::string& args) { return test::run_ddhost("menu " + args); }

}  // namespace

TEST(MenuViewCommand, PrintsTheTreeAndRejectsBadInput) {
    auto r = ddhost_menu("--depth 2 --lang de");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Online\n  Matrixgruppenausw.\n    Grundabgleich  [...]\n", 0), 0u) << r.out;

    auto offline = ddhost_menu("--offline --depth 1");
    ASSERT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(offline.out, "Offline\n  Matrix group sel.  [...]\n  Device data  [...]\n");

    auto j = ddhost_menu("OUTPUT --json --set parOperationMode=1");
    ASSERT_EQ(j.status, 0) << j.err;
    auto tree = nlohmann::json::parse(j.out);
    EXPECT_EQ(tree["name"], "OUTPUT");
    for (const auto& c : tree["children"]) EXPECT_EQ(c["read_only"], true) << c.dump();

    EXPECT_EQ(ddhost_menu("__QPK__status_display").status, 2);
    EXPECT_EQ(ddhost_menu("--lang DE").status, 2);
    EXPECT_EQ(ddhost_menu("--depth 0").status, 2);
}

namespace {

void menu_view_values(const nlohmann::json& node, std::vector<std::pair<std::string, std::string>>& out) {
    if (node.value("kind", "") == "variable") out.emplace_back(node["name"], node.value("value", ""));
    for (const auto& c : node["children"]) menu_view_values(c, out);
}

}  // namespace

// With --device the menu is the device's: every variable shown is read from it (values, not
// dashes), and what the unlocked device lets be written is not marked read-only; a device that
// cannot be reached is a failure, and values of another origin cannot be mixed in.
TEST(MenuViewCommand, ALiveMenuShowsWhatTheDeviceHolds) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto state = (dir / ("menu-live." + std::to_string(::getpid()) + ".json")).string();
    std::filesystem::remove(state);
    ASSERT_EQ(test::run_ddhost("--device sim:" + state + " set parOperationCode=716 parOutputDamping=7").status, 0);

    auto r = ddhost_menu("--device sim:" + state);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("      output damping: 7.0 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      unlock parameter: 716\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("—"), std::string::npos) << r.out;

    r = ddhost_menu("--json --device sim:" + state);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> values;
    menu_view_values(nlohmann::json::parse(r.out), values);
    EXPECT_GT(values.size(), 40u);
    for (const auto& [name, value] : values) EXPECT_TRUE(!value.empty() && value != "—") << name << " = " << value;

    // Without a device the tree is the description's, without values (as before).
    r = ddhost_menu("OUTPUT");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("commun. address: —"), std::string::npos) << r.out;

    const struct {
        std::string args;
        int status;
        const char* says;
    } bad[] = {
        {"--device sim --address 5 --retries 0", 1, "no device answers at polling address 5"},
        {"--device sim --set parOperationMode=1", 2, "--device shows the values read from the device"},
        {"--device sim --offline", 2, "--device shows the values read from the device"},
        {"NOSUCH --device sim", 2, "no menu named 'NOSUCH'"},
    };
    for (const auto& b : bad) {
        r = ddhost_menu(b.args);
        EXPECT_EQ(r.status, b.status) << b.args << "\n" << r.err;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << b.args << "\n" << r.out;
    }
    std::filesystem::remove(state);
}
