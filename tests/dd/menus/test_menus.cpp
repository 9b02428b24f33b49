// The 62 menus: entries, READ_ONLY qualifiers and the conditions that change them.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/test_model.hpp"

namespace {

// The protection mode, the unlock parameter and the print flag as the four guards of the menus
// see them: protection on, print detail, service access, service detail.
struct Conditions {
    bool whg, print_detail, service_access, service_detail;
};

Conditions conditions_of(int mode, int code, int print) {
    auto code_in = [code](std::initializer_list<int> codes) {
        for (int c : codes)
            if (c == code) return true;
        return false;
    };
    return {mode == 1, print > 1, code_in({931, 572, 858, 47215}) || print > 0,
            code_in({47215, 47214, 931, 572, 858})};
}

// An entry as a word: `name` a variable, `name/` a menu, `name()` a method, `-` an entry without
// a reference; a trailing `!` means READ_ONLY.
std::string word(const std::optional<std::pair<std::string, std::int32_t>>& ref, bool read_only) {
    std::string w = "-";
    if (ref) {
        w = ref->first;
        if (ref->second == ddk::kMenu) w += "/";
        else if (ref->second == ddk::kMethod) w += "()";
        else if (ref->second != ddk::kVariable) w += "#" + std::to_string(ref->second);
    }
    return read_only ? w + "!" : w;
}

std::vector<std::string> actual(const ddk::MenuDef& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.Items->entries) {
        std::optional<std::pair<std::string, std::int32_t>> ref;
        if (item->Ref) ref.emplace(item->Ref->Name, item->Ref->Kind);
        out.push_back(word(ref, item->Qualifier(ddk::kQualifierReadOnly)));
    }
    return out;
}

// ---- expected menus ---------------------------------------------------------------------------
//
// The menus' labels and entries are written down once, in the reviewed dumps (tests/fixtures/golden,
// compared byte for byte with the component's whole answer by GoldenDump): with the protection off
// ("unlocked": the user code) and on ("whg": the WHG service code, which also opens the service
// detail). What the dumps cannot show are the entries of the guards no dumped configuration holds
// (print detail, service access); they, and the one service-detail entry, are the table below,
// each in its place. The expected menus under any conditions are then the dump of the same
// protection mode with each guarded entry taken out and put back where its guard holds.

struct DumpedConfiguration {
    const char* name;
    Conditions conditions;
};

const DumpedConfiguration kProtectionOff = {"unlocked", conditions_of(0, 716, 0)};
const DumpedConfiguration kProtectionOn = {"whg", conditions_of(1, 47214, 0)};

struct GuardedEntry {
    const char* menu;
    std::size_t position;
    const char* entry;
    bool Conditions::*guard;
};

const GuardedEntry kGuardedEntries[] = {
    {"CALIBRATION", 0, "parMeasuredValue!", &Conditions::print_detail},
    {"matrix_parameters", 8, "SERVICE_MENU/", &Conditions::service_access},
    {"OfflineMenuDTM", 8, "SERVICE_MENU_OFFLINE/", &Conditions::service_access},
    {"service_lv_8_OFFLINE", 3, "parAbsMaxMessDist!", &Conditions::service_detail},
};

struct DumpedMenu {
    std::optional<std::string> label;
    std::vector<std::string> entries;
};

// The menus of one reviewed dump, in registration order.
const std::vector<std::pair<std::string, DumpedMenu>>& dumped_menus(const char* configuration) {
    static std::map<std::string, std::vector<std::pair<std::string, DumpedMenu>>> cache;
    auto& menus = cache[configuration];
    if (!menus.empty()) return menus;
    const auto command = std::string("gzip -dc '") + DD_TEST_GOLDEN_DIR + "/" + configuration + ".json.gz'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
    const auto dump = nlohmann::ordered_json::parse(text);
    for (const auto& [name, menu] : dump.at("menus").items()) {
        DumpedMenu m;
        if (!menu.at("label").is_null()) m.label = menu.at("label").get<std::string>();
        for (const auto& item : menu.at("items")) {
            std::optional<std::pair<std::string, std::int32_t>> ref;
            if (!item.at("ref").is_null())
                ref.emplace(item.at("ref").at("name").get<std::string>(), item.at("ref").at("kind").get<std::int32_t>());
            m.entries.push_back(word(ref, item.at("read_only").get<bool>()));
        }
        menus.emplace_back(name, std::move(m));
    }
    if (menus.empty()) throw std::runtime_error("no menus in the dump " + std::string(configuration));
    return menus;
}

const DumpedMenu& dumped_menu(const DumpedConfiguration& configuration, const std::string& name) {
    for (const auto& [n, m] : dumped_menus(configuration.name))
        if (n == name) return m;
    throw std::out_of_range("no menu " + name + " in the dump " + configuration.name);
}

// The entries of `name` under the given conditions.
std::vector<std::string> expected(const std::string& name, const Conditions& c) {
    const auto& dumped = c.whg ? kProtectionOn : kProtectionOff;
    auto entries = dumped_menu(dumped, name).entries;
    for (const auto& g : kGuardedEntries) {
        if (name != g.menu) continue;
        if (dumped.conditions.*g.guard) {
            if (entries.at(g.position) != g.entry)
                throw std::logic_error(std::string("the dump ") + dumped.name + " has no " + g.entry + " in " + name);
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(g.position));
        }
        if (c.*g.guard) entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(g.position), g.entry);
    }
    return entries;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

TEST(MenusCatalogue, EveryRegisteredMenuIsDescribedOnce) {
    test::TestModel m;
    std::vector<std::string> registered;
    for (const auto& item : m.registry.items())
        if (item->Ref->Kind == ddk::kMenu) registered.push_back(item->Ref->Name);
    for (const auto* configuration : {&kProtectionOff, &kProtectionOn}) {
        std::vector<std::string> described;
        for (const auto& [name, menu] : dumped_menus(configuration->name)) described.push_back(name);
        EXPECT_EQ(registered, described) << configuration->name;
    }
}

// Every menu, every combination of the protection mode, the unlock parameter and the print flag.
TEST(MenusCatalogue, EntriesAndReadOnlyQualifiersFollowTheConditions) {
    test::TestModel m;
    for (int mode : {0, 1})
        for (int code : {0, 716, 931, 47214, 47215})
            for (int print : {0, 1, 2}) {
                m.set("parOperationMode", mode);
                m.set("parOperationCode", code);
                m.set("PrintActivate", print);
                const auto c = conditions_of(mode, code, print);
                for (const auto& [name, dumped] : dumped_menus(kProtectionOff.name)) {
                    auto menu = m.menu(name);
                    EXPECT_EQ(joined(actual(*menu)), joined(expected(name, c)))
                        << name << " with parOperationMode=" << mode << " parOperationCode=" << code
                        << " PrintActivate=" << print;
                }
            }
    EXPECT_TRUE(m.diagnostics().empty());
}

// The whole multilingual strings, as the reviewed dumps have them; no condition changes a label.
TEST(MenusCatalogue, LabelsAreTheWholeMultilingualStrings) {
    test::TestModel m;
    for (int mode : {0, 1}) {
        m.set("parOperationMode", mode);
        for (const auto& [name, dumped] : dumped_menus(kProtectionOff.name)) {
            auto menu = m.menu(name);
            EXPECT_EQ(menu->Label, dumped.label) << name;
        }
    }
}

TEST(MenusCatalogue, TransferListsAndTheLinearisationMenuHaveTheirSizes) {
    test::TestModel m;
    auto upload = m.menu("UploadMenuDTM");
    ASSERT_EQ(upload->Items->entries.size(), 232u);
    std::size_t read_only = 0;
    std::map<std::string, int> seen;
    for (const auto& i : upload->Items->entries) {
        read_only += i->Qualifier(ddk::kQualifierReadOnly);
        ++seen[i->Ref->Name];
    }
    EXPECT_EQ(read_only, 99u);
    std::set<std::string> twice;
    for (const auto& [name, n] : seen)
        if (n > 1) twice.insert(name);
    EXPECT_EQ(twice, (std::set<std::string>{"parTankShape", "parDielectricConstant", "parProcessCondition",
                                            "parDielectricConstantSolid", "parProcessConditionSolid"}));
    EXPECT_EQ(m.menu("upload_variables")->Items->entries.size(), 22u);
    EXPECT_EQ(m.menu("LinMenu_00_00")->Items->entries.size(), 67u);
}

TEST(MenusRecord, ComputingTwiceGivesAFreshEqualList) {
    test::TestModel m;
    m.set("parOperationMode", 1);
    auto obj = std::make_shared<ddk::MenuDef>();
    obj->Ref = ddk::make_ref("SAFETY_SETTINGS", ddk::kMenu);
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "SAFETY_SETTINGS", obj);
    auto first = obj->Items;
    auto before = actual(*obj);
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "SAFETY_SETTINGS", obj);
    EXPECT_NE(obj->Items, first);
    EXPECT_EQ(actual(*obj), before);
    EXPECT_EQ(obj->Items->entries.size(), 9u);
}

TEST(MenusRecord, UnknownNamesAndMenusWithoutLabelLeaveTheObjectAlone) {
    test::TestModel m;
    for (const char* name : {"__QPK__status_display", "calibration", "tag", ""}) {
        auto obj = std::make_shared<ddk::MenuDef>();
        obj->Label = "kept";
        auto items = obj->Items;
        auto out = m.model->ComputeMenuAttrs(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(out, obj) << name;
        EXPECT_EQ(obj->Label, "kept") << name;
        EXPECT_EQ(obj->Items, items) << name;
    }
    // The print menus set no label: one the object holds stays.
    auto obj = std::make_shared<ddk::MenuDef>();
    obj->Label = "kept";
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "menu_Print_Online", obj);
    EXPECT_EQ(obj->Label, "kept");
    EXPECT_EQ(obj->Items->entries.size(), 2u);
}

// A condition is evaluated once per guarded block, before it, each comparison reading afresh.
TEST(MenusRecord, ConditionsReadTheirVariablesOncePerComparison) {
    struct Case {
        const char* menu;
        std::size_t mode_reads, code_reads, print_reads;
    };
    const Case cases[] = {
        {"root_menu", 0, 0, 0},
        {"UploadMenuDTM", 0, 0, 0},
        {"matrix_parameters", 0, 4, 1},
        {"OfflineMenuDTM", 0, 4, 1},
        {"CALIBRATION", 1, 0, 1},
        {"CALIBRATION_OFFLINE", 1, 0, 0},
        {"SYSTEM_PARAMETER_OFFLINE", 1, 0, 0},
        {"device_data", 1, 0, 0},
        {"service_lv_8", 1, 0, 0},
        {"service_lv_8_OFFLINE", 0, 5, 0},
    };
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    for (const auto& c : cases) {
        m.kernel->reset_reads();
        m.menu(c.menu);
        EXPECT_EQ(m.kernel->reads("parOperationMode"), c.mode_reads) << c.menu;
        EXPECT_EQ(m.kernel->reads("parOperationCode"), c.code_reads) << c.menu;
        EXPECT_EQ(m.kernel->reads("PrintActivate"), c.print_reads) << c.menu;
    }
}

TEST(MenusRecord, EmptyAndNullValuesFollowTheComparisonRules) {
    test::TestModel m;
    auto has_service = [&] { return m.menu("matrix_parameters")->Items->entries.size() == 9; };
    EXPECT_FALSE(has_service());  // every value empty
    m.set("parOperationCode", ddk::Null{});
    m.set("PrintActivate", 1);
    EXPECT_TRUE(has_service());  // the OR holds through its other operand
    m.set("PrintActivate", ddk::Null{});
    EXPECT_FALSE(has_service());
    m.set("parOperationCode", 572);
    EXPECT_TRUE(has_service());
    EXPECT_EQ(m.menu("service_lv_8_OFFLINE")->Items->entries.size(), 5u);
    m.set("parOperationMode", ddk::Null{});
    auto output = m.menu("OUTPUT");
    for (const auto& i : output->Items->entries) EXPECT_FALSE(i->Qualifier(ddk::kQualifierReadOnly));
}

TEST(MenusRecord, CommunicationMenuTakesItsEntriesFromTheCollection) {
    test::TestModel m;
    auto menu = m.menu("__QPK__connection_menu");
    ASSERT_EQ(menu->Items->entries.size(), 5u);
    const auto& tag = menu->Items->entries[0]->Ref;
    const auto& address = menu->Items->entries[1]->Ref;
    ASSERT_TRUE(tag && address);
    EXPECT_EQ(tag->Kind, ddk::kVariable);
    EXPECT_EQ(address->Name, "polling_address");
    // The host's member reference itself, not a copy.
    auto dtm = m.kernel->GetCollection(ddk::make_ref("DTMData", ddk::kCollection));
    EXPECT_EQ(m.kernel->GetMember(dtm, "TAG")->Ref, tag);
}

namespace {

// The test model's kernel, except that the item array `hart_var` has no elements.
class NoHartVarKernel final : public ddk::IKernel {
public:
    explicit NoHartVarKernel(ddk::IKernel& inner) : inner_(inner) {}
    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& r) override { return inner_.GetVariable(r); }
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override { return inner_.GetItemArray(r); }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& r) override { return inner_.GetCollection(r); }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& r) override { return inner_.GetMethod(r); }
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& a, const ddk::Value& i) override {
        if (a && a->Ref && a->Ref->Name == "hart_var") return nullptr;
        return inner_.GetElement(a, i);
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& c, const std::string& m) override {
        return inner_.GetMember(c, m);
    }

private:
    ddk::IKernel& inner_;
};

}  // namespace

TEST(MenusRecord, MissingDeviceIdentifierIsReportedWithTheSiteOfItsBlock) {
    struct Case {
        int mode;
        const char* line;
    };
    for (const auto& c : {Case{0, "5A/3C/0401/KtvMenu7x010400.dd: 741, 18: reference evaluates to Nothing"},
                          Case{1, "5A/3C/0401/KtvMenu7x010400.dd: 727, 18: reference evaluates to Nothing"}}) {
        test::TestModel m;
        m.set("parOperationMode", c.mode);
        NoHartVarKernel kernel(*m.kernel);
        auto obj = std::make_shared<ddk::MenuDef>();
        m.model->ComputeMenuAttrs(kernel, m.component_model, "device_data", obj);
        ASSERT_EQ(obj->Items->entries.size(), 9u);
        // The menu as dumped, with an entry without a reference for the device identifier.
        auto entries = expected("device_data", conditions_of(c.mode, 0, 0));
        ASSERT_EQ(entries.at(3).rfind("device_id", 0), 0u);
        entries.at(3).replace(0, std::string("device_id").size(), "-");
        EXPECT_EQ(joined(actual(*obj)), joined(entries));
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{c.line});
    }
}

TEST(MenusRecord, DeviceIdentifierIsTheHostsElementReference) {
    test::TestModel m;
    auto menu = m.menu("device_data");
    auto array = m.kernel->GetItemArray(ddk::make_ref("hart_var", ddk::kItemArray));
    auto element = m.kernel->GetElement(array, 1);
    ASSERT_TRUE(element);
    EXPECT_EQ(menu->Items->entries[3]->Ref, element->Ref);
    EXPECT_EQ(element->Ref->Name, "device_id");
    EXPECT_TRUE(m.diagnostics().empty());
}
