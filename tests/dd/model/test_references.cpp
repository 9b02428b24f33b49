// References through item arrays and collections and the diagnostics they write.
#include "model/references.hpp"
#include "model/texts.hpp"
#include "support/test_model.hpp"

namespace {

constexpr dd::Site kSite{"00\\\\02\\\\0501\\\\UNIV5.DDL", 694, 131};
constexpr const char* kNothing = "00\\\\02\\\\0501\\\\UNIV5.DDL: 694,131: reference evaluates to Nothing";
constexpr const char* kNotVariable = "00\\\\02\\\\0501\\\\UNIV5.DDL: 694,131: reference must evaluate to variable";

// A kernel whose array element and collection member are set by the test.
struct ScriptedKernel : ddk::IKernel {
    // array and collection are fixed answers; element and member are whatever the test sets,
    // nullptr by default; calls records the lookups in the order they were made.
    ddk::ItemArrayDefPtr array = std::make_shared<ddk::ItemArrayDef>();
    ddk::CollectionDefPtr collection = std::make_shared<ddk::CollectionDef>();
    ddk::ItemDefPtr element;  // what GetElement answers
    ddk::ItemDefPtr member;   // what GetMember answers
    std::vector<std::string> calls;

    // The array's Ref has kind 8 and the collection's kind 9, the kind item() also uses for
    // collections.
    ScriptedKernel() {
        array->Ref = ddk::make_ref("dynamic_variables", 8);
        collection->Ref = ddk::make_ref("var_collection_level_1", 9);
    }
    // GetVariable and GetMethod always answer nullptr, and GetCollection is not recorded in calls.
    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr&) override { return nullptr; }
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override {
        calls.push_back("GetItemArray " + r->Name);
        return array;
    }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr&) override { return collection; }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr&) override { return nullptr; }
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr&, const ddk::Value& index) override {
        calls.push_back("GetElement " + std::to_string(index.as_int()));
        return element;
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr&, const std::string& name) override {
        calls.push_back("GetMember " + name);
        return member;
    }
};

// Kind 9 gives a CollectionDef and any other kind a VariableDef, named and kinded by the
// arguments.
ddk::ItemDefPtr item(const std::string& name, std::int32_t kind) {
    ddk::ItemDefPtr d;
    if (kind == 9)
        d = std::make_shared<ddk::CollectionDef>();
    else
        d = std::make_shared<ddk::VariableDef>();
    d->Ref = ddk::make_ref(name, kind);
    return d;
}

}  // namespace

// The line fills four characters and the column three: 694 becomes ": 694" and 131 stays "131",
// 6949 gives ":6949", 94 gives " 94", and 727, 18 gives ": 727, 18".
TEST(Diagnostics, PositionIsRightAlignedInFourAndThree) {
    EXPECT_EQ(dd::diagnostic_text(kSite, dd::kEvaluatesToNothing), kNothing);
    EXPECT_EQ(dd::diagnostic_text({"p", 6949, 94}, "m"), "p:6949, 94: m");
    EXPECT_EQ(dd::diagnostic_text({"5A/3C/0401/KtvMenu7x010400.dd", 727, 18}, dd::kEvaluatesToNothing),
              "5A/3C/0401/KtvMenu7x010400.dd: 727, 18: reference evaluates to Nothing");
}

// The lookup goes array, then element 1, then member, with the member name passed exactly as given
// in capitals; the result is the member's own Ref, named "percent_range".
TEST(References, MemberOfAnElementResolvesToTheVariable) {
    test::TestModel m;
    ScriptedKernel k;
    k.element = item("var_collection_level_1", 9);
    k.member = item("percent_range", 0);
    auto ref = dd::member_ref(k, m.component_model, "dynamic_variables", 1, "PERCENT_RANGE", kSite);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->Name, "percent_range");
    EXPECT_TRUE(m.diagnostics().empty());
    EXPECT_EQ(k.calls, (std::vector<std::string>{"GetItemArray dynamic_variables", "GetElement 1",
                                                  "GetMember PERCENT_RANGE"}));
}

// With no element, the result is nullptr and the Nothing diagnostic is written twice.
TEST(References, MissingElementReportsNothingTwice) {
    test::TestModel m;
    ScriptedKernel k;
    auto ref = dd::member_ref(k, m.component_model, "dynamic_variables", 1, "PERCENT_RANGE", kSite);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(m.diagnostics(), (std::vector<std::string>{kNothing, kNothing}));
}

// With an element but no member, the Nothing diagnostic is written only once.
TEST(References, MissingMemberReportsNothingOnce) {
    test::TestModel m;
    ScriptedKernel k;
    k.element = item("var_collection_level_1", 9);
    EXPECT_EQ(dd::member_ref(k, m.component_model, "dynamic_variables", 1, "PERCENT_RANGE", kSite), nullptr);
    EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kNothing});
}

// A fresh model for each kind keeps each diagnostics list to that kind's single entry; kinds 2, 4,
// 8 and 9 are all refused as not being a variable.
TEST(References, MemberOfAnotherKindMustBeAVariable) {
    for (std::int32_t kind : {2, 4, 8, 9}) {
        test::TestModel m;
        ScriptedKernel k;
        k.element = item("var_collection_level_1", 9);
        k.member = item("something", kind);
        EXPECT_EQ(dd::member_ref(k, m.component_model, "dynamic_variables", 1, "DIGITAL_UNITS", kSite), nullptr);
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kNotVariable}) << "kind " << kind;
    }
}

// element_ref returns a kind-0 element and a kind-9 element alike with no diagnostic, and a
// missing element yields nullptr with one Nothing diagnostic.
TEST(References, ElementAtAnIndexTakesAnyKindAndReportsAMissingOneOnce) {
    test::TestModel m;
    ScriptedKernel k;
    k.element = item("format", 0);
    auto ref = dd::element_ref(k, m.component_model, "format_table", 88, kSite);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->Name, "format");
    k.element = item("var_collection_level_1", 9);  // the element's kind is not tested
    EXPECT_TRUE(dd::element_ref(k, m.component_model, "dynamic_variables", 1, kSite));
    EXPECT_TRUE(m.diagnostics().empty());
    k.element = nullptr;
    EXPECT_EQ(dd::element_ref(k, m.component_model, "format_table", 7, kSite), nullptr);
    EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kNothing});
}

TEST(Texts, SegmentsOfMultilingualTexts) {
    // A leading untagged segment is taken as English and marked untagged.
    auto two = dd::segments("Communication|de|Kommunikation");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].language, "en");
    EXPECT_FALSE(two[0].tagged);
    EXPECT_EQ(two[0].text, "Communication");
    EXPECT_EQ(two[1].language, "de");

    auto six = dd::segments("|en|off|de|aus|fr|Inactif|es|desconectado|it|disattivato|nl|uit");
    ASSERT_EQ(six.size(), 6u);
    for (const auto& s : six) EXPECT_TRUE(s.tagged);
    EXPECT_EQ(six[5].text, "uit");

    // An unfamiliar tag such as "kt" still starts a segment of its own, and the text of that
    // segment is kept as it is.
    auto kt = dd::segments("Spcl|fr|Spcl|de|Spez|kt|.b.Spcl.e.");
    ASSERT_EQ(kt.size(), 4u);
    EXPECT_EQ(kt[3].text, ".b.Spcl.e.");
    EXPECT_TRUE(dd::segments("").empty());
    EXPECT_EQ(dd::text_in("|en|off|de|aus", "de"), "aus");
    // When the requested language is missing, the English text is returned; "\r\n" inside a
    // segment is kept as it is.
    EXPECT_EQ(dd::text_in("|en|off|de|aus", "fr"), "off");
    EXPECT_EQ(dd::text_in("line 1\r\nline 2|de|x", "en"), "line 1\r\nline 2");
}
