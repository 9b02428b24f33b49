// The host's method runtime: pending values, handling of send outcomes, prompts, and methods
// of the component run through it.
#include <gtest/gtest.h>

#include "host/methods/actions.hpp"
#include "host/methods/method_runtime.hpp"

namespace {

// A device stand-in: answers each send with the next scripted result and lets the test see the
// values the run had when it sent.
struct ScriptedSender : host::CommandSender {
    host::DeviceModel& model;
    std::vector<std::function<host::SendResult(std::int32_t, std::optional<std::int32_t>)>> answers;
    std::vector<std::string> sent;
    explicit ScriptedSender(host::DeviceModel& m) : model(m) {}
    host::SendResult send(std::int32_t command, std::optional<std::int32_t> transaction) override {
        sent.push_back(std::to_string(command) + (transaction ? "/" + std::to_string(*transaction) : ""));
        auto i = sent.size() - 1;
        return i < answers.size() ? answers[i](command, transaction) : host::SendResult{};
    }
};

struct MethodRuntime : ::testing::Test {
    std::unique_ptr<host::DeviceModel> model = host::load_model(DD_TEST_COMPONENT);
    ScriptedSender sender{*model};
    std::vector<std::string> prompts, shown;
    std::vector<nlohmann::ordered_json> trace;
    bool confirm = true;

    host::MethodCallbacks callbacks() {
        return {[this](const std::string& p) {
                    prompts.push_back(p);
                    return confirm;
                },
                [this](const std::string& t) { shown.push_back(t); },
                [this](const nlohmann::ordered_json& r) { trace.push_back(r); },
                {}};
    }
    std::unique_ptr<host::MethodRun> run_context() {
        return std::make_unique<host::MethodRun>(*model, &sender, callbacks());
    }
    const ddk::Value& value(const char* n) { return model->values().get(n); }
};

host::SendResult reply(std::int32_t code = 0, bool error = false) {
    host::SendResult r;
    r.response_code = code;
    r.error_code = error;
    return r;
}

}  // namespace

TEST_F(MethodRuntime, AssignmentsStayPendingUntilSavedOrTheRunEnds) {
    model->values().set("parDistanceUnit", 45);
    {
        auto run = run_context();
        host::HostMethodRuntime rt(*run, "m");
        rt.AssignInt("parDistanceUnit", 49);
        rt.AssignFloat("parEmptyCalibration", 1.5f);
        EXPECT_EQ(rt.IntValue("parDistanceUnit"), 49);
        EXPECT_EQ(value("parDistanceUnit"), ddk::Value(49));  // the kernel sees the run's view
        rt.SaveValues();
        rt.AssignLong("parCustomerUnit", 57);
        rt.AssignVariable("parDistanceUnit_cache", "parDistanceUnit");
        EXPECT_EQ(model->values().has("parCustomerUnit"), false);  // pending, not stored
    }
    // A run that ends normally keeps its last assignments too.
    EXPECT_EQ(value("parDistanceUnit"), ddk::Value(49));
    EXPECT_EQ(value("parEmptyCalibration"), ddk::Value(1.5));
    EXPECT_EQ(value("parCustomerUnit"), ddk::Value(57));
    EXPECT_EQ(value("parDistanceUnit_cache"), ddk::Value(49));

    // An aborted run drops what it did not save.
    {
        auto run = run_context();
        sender.answers = {[](std::int32_t, std::optional<std::int32_t>) { return reply(7, true); }};
        host::HostMethodRuntime rt(*run, "m");
        rt.AssignInt("parDistanceUnit", 47);
        rt.SendCommand(1);
        EXPECT_TRUE(rt.Aborted());
    }
    EXPECT_EQ(value("parDistanceUnit"), ddk::Value(49));
}

TEST_F(MethodRuntime, ReplyValuesReplacePendingOnes) {
    auto run = run_context();
    sender.answers.push_back([this](std::int32_t, std::optional<std::int32_t>) {
        model->values().set("parAbsMaxMessDist", 20.0);
        auto r = reply();
        r.stored = {"parAbsMaxMessDist"};
        return r;
    });
    host::HostMethodRuntime rt(*run, "m");
    rt.AssignFloat("parAbsMaxMessDist", 3.0f);
    rt.SendCommandTrans(174, 1);
    EXPECT_EQ(rt.FloatValue("parAbsMaxMessDist"), 20.0);
    EXPECT_EQ(run->updated, std::vector<std::string>{"parAbsMaxMessDist"});
}

TEST_F(MethodRuntime, HandlingOfSendOutcomes) {
    using K = host::SendResult::Kind;
    struct Case {
        const char* what;
        host::SendResult result;
        std::function<void(host::HostMethodRuntime&)> setup;
        bool aborted;
    };
    auto comm = [] {
        host::SendResult r;
        r.kind = K::CommunicationError;
        r.comm_status = 0x82;
        return r;
    };
    auto none = [] {
        host::SendResult r;
        r.kind = K::NoAnswer;
        return r;
    };
    auto status = [](std::uint8_t bits) {
        auto r = reply();
        r.device_status = bits;
        return r;
    };
    const Case cases[] = {
        {"success", reply(), nullptr, false},
        {"warning", reply(8), nullptr, false},
        {"error code", reply(7, true), nullptr, true},
        {"error code, all codes go on", reply(7, true), [](auto& rt) { rt.SetAllResponseCodesHandling(0); }, false},
        {"warning, all codes abort", reply(8), [](auto& rt) { rt.SetAllResponseCodesHandling(1); }, true},
        {"no answer", none(), nullptr, true},
        {"no answer, no-device goes on", none(), [](auto& rt) { rt.SetNoDeviceHandling(0); }, false},
        {"communication error", comm(), nullptr, true},
        {"communication error, bit handled", comm(), [](auto& rt) { rt.SetCommStatusHandling(127, 0); }, false},
        {"device status bits", status(0xC0), nullptr, false},
        {"device status bit set to abort", status(0x40), [](auto& rt) { rt.SetDeviceStatusHandling(64, 1); }, true},
    };
    for (const auto& c : cases) {
        auto run = run_context();
        sender.answers = {[&c](std::int32_t, std::optional<std::int32_t>) { return c.result; }};
        sender.sent.clear();
        host::HostMethodRuntime rt(*run, "m");
        if (c.setup) c.setup(rt);
        rt.SendCommand(1);
        EXPECT_EQ(rt.Aborted(), c.aborted) << c.what;
    }
}

TEST_F(MethodRuntime, StatusBytesAndAbortMethods) {
    auto run = run_context();
    sender.answers.push_back([](std::int32_t, std::optional<std::int32_t>) {
        auto r = reply(6, true);
        r.device_status = 0x40;
        return r;
    });
    host::HostMethodRuntime rt(*run, "m");
    rt.SetAllResponseCodesHandling(0);
    ddk::StatusBytes s;
    s.Size(3);
    rt.SendWithStatus(38, s);
    EXPECT_EQ(s.Element(0), 6);
    EXPECT_EQ(s.Element(1), 0x40);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back()["op"], "SendWithStatus");  // traced as the call the method made
    rt.AddAbortMethod("abort_ReadTableFromDevice_StdLin");
    ASSERT_EQ(rt.AbortMethods().size(), 1u);
    EXPECT_EQ(rt.AbortMethods()[0]->Name, "abort_ReadTableFromDevice_StdLin");
    EXPECT_EQ(rt.AbortMethods()[0]->Kind, ddk::kMethod);
}

TEST_F(MethodRuntime, CancelledPromptEndsTheMethodBeforeItSends) {
    confirm = false;
    auto out = host::run_method(*model, "Reset_Config_changed_Flag", &sender, callbacks());
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(out.reason, "cancelled at the prompt");
    EXPECT_EQ(prompts, std::vector<std::string>{"Do you want to reset the 'Config Changed Flag' ?"});
    EXPECT_TRUE(sender.sent.empty());

    confirm = true;
    out = host::run_method(*model, "Reset_Config_changed_Flag", &sender, callbacks());
    EXPECT_TRUE(out.completed) << out.reason;
    EXPECT_EQ(sender.sent, std::vector<std::string>{"38"});
}

TEST_F(MethodRuntime, ReadMaxDistSendsWithItsPendingIndexAndRunsThePostReadAction) {
    model->values().set("parDistanceUnit", 45);
    sender.answers.push_back([this](std::int32_t, std::optional<std::int32_t>) {
        EXPECT_EQ(value("variable_array_index"), ddk::Value(85));  // assigned, not saved
        model->values().set("parAbsMaxMessDist", 20.0);
        auto r = reply();
        r.stored = {"parAbsMaxMessDist"};
        return r;
    });
    auto out = host::run_method(*model, "read_MaxDist", &sender, callbacks());
    EXPECT_TRUE(out.completed) << out.reason;
    EXPECT_EQ(sender.sent, std::vector<std::string>{"174/1"});
    EXPECT_EQ(value("variable_array_index"), ddk::Value(85));  // kept when the run ended
    EXPECT_EQ(value("parAbsMaxMessDist_special"), ddk::Value(20000.0));
    // Every runtime call went to the trace, with the method that made it.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front()["method"], "read_MaxDist");
    EXPECT_EQ(trace.back()["method"], "parAbsMaxMessDist_special_recalc");
}

TEST_F(MethodRuntime, WithoutADeviceASendIsNoAnswer) {
    auto out = host::run_method(*model, "read_MaxDist", nullptr, callbacks());
    EXPECT_FALSE(out.completed);
    EXPECT_EQ(out.reason, "command 174: no device");
    EXPECT_THROW(host::run_method(*model, "no_such_method", nullptr, callbacks()), host::UsageError);
}

TEST_F(MethodRuntime, EditRunsPreAndPostEditActionsAroundTheNewValue) {
    // Offline (IsOnline 0) a change from a metric to an imperial unit converts the distance
    // parameters by 25.4; the new unit becomes the cached one.
    model->values().set("IsOnline", 0);
    model->values().set("parDistanceUnit", 49);
    model->values().set("parTubeDiameter", 2540.0);
    auto out = host::edit_variable(*model, "parDistanceUnit", 47, &sender, callbacks());
    ASSERT_TRUE(out.completed) << out.reason;
    std::vector<std::string> ran;
    for (const auto& m : out.methods) ran.push_back(m.first);
    EXPECT_EQ(ran, (std::vector<std::string>{"parDistanceUnit_pre_edit", "method_parDistanceUnit_offline",
                                             "parDistanceUnit_post_edit"}));
    EXPECT_EQ(value("parDistanceUnit"), ddk::Value(47));
    EXPECT_EQ(value("parDistanceUnit_cache"), ddk::Value(47));
    EXPECT_EQ(value("parTubeDiameter"), ddk::Value(static_cast<double>(static_cast<float>(2540.0 / 25.4))));
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(MethodRuntime, PostWriteActionsRunAfterTheTransferAndNotAfterAFailedOne) {
    model->values().set("parDistanceUnit", 45);
    sender.answers.push_back([](std::int32_t, std::optional<std::int32_t>) { return reply(); });
    bool written = false;
    auto out = host::write_variable(*model, "parDistanceUnit", [&] { written = true; }, &sender, callbacks());
    EXPECT_TRUE(written);
    ASSERT_EQ(out.methods.size(), 1u);
    EXPECT_EQ(out.methods[0].first, "read_MaxDist");
    EXPECT_EQ(sender.sent, std::vector<std::string>{"174/1"});

    sender.sent.clear();
    EXPECT_THROW(host::write_variable(
                     *model, "parDistanceUnit", [] { throw std::runtime_error("refused"); }, &sender, callbacks()),
                 std::runtime_error);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_THROW(host::edit_variable(*model, "nope", 1, &sender, callbacks()), host::UsageError);
}
