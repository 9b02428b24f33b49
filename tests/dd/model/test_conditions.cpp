// Condition evaluation over current values: empty and null, numbers and texts, arithmetic.
#include "model/conditions.hpp"
#include "support/test_model.hpp"

using ddk::Value;
using dd::Cmp;

TEST(Conditions, ComparisonTable) {
    struct Case {
        Value left;
        Cmp op;
        Value right;
        bool expected;
    };
    const Case cases[] = {
        {3, Cmp::Eq, 3, true},
        {3, Cmp::Eq, 3.0, true},
        {2.5, Cmp::Lt, 3, true},
        {3, Cmp::Ge, 3, true},
        {4, Cmp::Gt, 3.5, true},
        {"abc", Cmp::Eq, "abc", true},
        {"abc", Cmp::Lt, "abd", true},
        // empty compares as 0 with numbers and as "" with texts
        {ddk::Empty{}, Cmp::Eq, 0, true},
        {ddk::Empty{}, Cmp::Eq, 3, false},
        {ddk::Empty{}, Cmp::Lt, 1, true},
        {ddk::Empty{}, Cmp::Eq, "", true},
        {ddk::Empty{}, Cmp::Eq, "x", false},
        {ddk::Empty{}, Cmp::Eq, ddk::Empty{}, true},
        // null makes every comparison false, not-equal included
        {ddk::Null{}, Cmp::Eq, 0, false},
        {ddk::Null{}, Cmp::Ne, 0, false},
        {ddk::Null{}, Cmp::Lt, 1, false},
        {ddk::Null{}, Cmp::Ge, ddk::Null{}, false},
        {3, Cmp::Ne, ddk::Null{}, false},
        // a text that reads as a number compares numerically
        {"716", Cmp::Eq, 716, true},
        {"abc", Cmp::Eq, 716, false},
        {"abc", Cmp::Ne, 716, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(dd::compare(c.left, c.op, c.right), c.expected);
    }
}

TEST(Conditions, OrAndEvaluateEveryOperandAndNullOnlySpoilsItsOwnComparison) {
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    // parTankShape = 3 or parTankShape = 2, with an empty value: false; = 0: true.
    auto shape_in_3_or_2 = [&] {
        return dd::any({dd::eq(dd::read(*m.kernel, "parTankShape"), 3), dd::eq(dd::read(*m.kernel, "parTankShape"), 2)});
    };
    EXPECT_FALSE(shape_in_3_or_2());
    EXPECT_TRUE(dd::eq(dd::read(*m.kernel, "parTankShape"), 0));
    m.set("parTankShape", 2);
    EXPECT_TRUE(shape_in_3_or_2());
    m.set("parTankShape", ddk::Null{});
    EXPECT_FALSE(shape_in_3_or_2());
    // An OR stays true when another operand is true.
    EXPECT_TRUE(dd::any({dd::eq(dd::read(*m.kernel, "parTankShape"), 3), dd::eq(dd::read(*m.kernel, "parMediaType"), 0)}));

    // Every occurrence is read afresh, no short-circuit.
    m.kernel->reset_reads();
    m.set("parTankShape", 3);
    EXPECT_TRUE(shape_in_3_or_2());
    EXPECT_EQ(m.kernel->reads("parTankShape"), 2u);
}

TEST(Conditions, TruthOfValues) {
    EXPECT_TRUE(dd::truthy(1));
    EXPECT_TRUE(dd::truthy(-0.5));
    EXPECT_FALSE(dd::truthy(0));
    EXPECT_FALSE(dd::truthy(ddk::Empty{}));
    EXPECT_FALSE(dd::truthy(ddk::Null{}));
}

TEST(Conditions, Arithmetic) {
    EXPECT_EQ(dd::mul(-2000, 1), Value(-2000));  // integer products stay integers
    EXPECT_TRUE(dd::mul(-2000, 1).is_int());
    EXPECT_TRUE(dd::div(4, 2).is_real());       // division always yields a real
    EXPECT_DOUBLE_EQ(dd::div(1, 25.4).as_real(), 1 / 25.4);
    EXPECT_DOUBLE_EQ(dd::mul(-2000, 0.001).as_real(), -2.0);
    EXPECT_EQ(dd::add(2, 3), Value(5));
    EXPECT_EQ(dd::sub(ddk::Empty{}, 3), Value(-3));
    EXPECT_EQ(dd::neg(5), Value(-5));
    EXPECT_TRUE(dd::add(ddk::Null{}, 1).is_null());
    EXPECT_TRUE(dd::mul("x", 1).is_null());
}

// A kernel that renames every reference it is handed after answering (as no host should): the
// component's next read of the same variable still asks for that variable.
TEST(Conditions, AReadAsksForTheVariableItNamesEvenAfterAKernelChangedAReference) {
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    struct Renaming final : ddk::IKernel {
        host::Kernel& inner;
        std::vector<std::string> asked;
        explicit Renaming(host::Kernel& k) : inner(k) {}
        ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& r) override {
            asked.push_back(r->Name);
            auto def = inner.GetVariable(r);
            r->Name = "parMediaType";
            return def;
        }
        ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override { return inner.GetItemArray(r); }
        ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& r) override { return inner.GetCollection(r); }
        ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& r) override { return inner.GetMethod(r); }
        ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& a, const Value& i) override {
            return inner.GetElement(a, i);
        }
        ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& c, const std::string& n) override {
            return inner.GetMember(c, n);
        }
    } renaming(*m.kernel);
    m.set("parTankShape", 2);
    m.set("parMediaType", 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dd::read(renaming, "parTankShape"), Value(2));
    EXPECT_EQ(dd::read(*m.kernel, "parTankShape"), Value(2));
    EXPECT_EQ(dd::read(*m.kernel, "parMediaType"), Value(1));
    EXPECT_EQ(renaming.asked, std::vector<std::string>(3, "parTankShape"));
}
