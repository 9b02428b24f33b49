// Method attributes, validity, selection of a body by name and the abort check.
#include "component/registration_lists.hpp"
#include "dd/methods/method_fixture.hpp"

namespace {

using test::Calls;
using test::Seq;

// Builds a definition as a host would hand it in, with its own label and help texts and only class
// flag 3 set, so each test can see which of these fields the component rewrites and which it
// leaves alone.
ddk::MethodDefPtr host_method(const std::string& name) {
    auto def = std::make_shared<ddk::MethodDef>();
    def->Ref = ddk::make_ref(name, ddk::kMethod);
    def->Label = "host label";
    def->Help = "host help";
    def->ClassFlags.Set(3, true);
    return def;
}

// The label ComputeMethodAttrs is expected to put on each method; most labels equal the method
// name, but some differ, e.g. abort_WriteTableToDevice_StdLin gets "WriteTableToDevice_00".
const std::map<std::string, std::string> kLabels = {
    {"syncParProcessConditionToParOutputDamping", "parOutputDampingSync"},
    {"method_parDistanceUnit_offline", "method_parDistanceUnit_offline"},
    {"post_edit_parLevelUllageMode_offline", "post_edit_parLevelUllageMode_offline"},
    {"Reset_Config_changed_Flag", "Reset Configuration Changed Flag"},
    {"Restart_Device", "Restart Device"},
    {"m_CopyLocalToDevice_CustomerUnit", "m_CopyLocalToDevice_CustomerUnit"},
    {"m_CustomerUnit_CopyLocalToDevice", "m_CustomerUnit_CopyLocalToDevice"},
    {"abort_ReadTableFromDevice_StdLin", "abort_ReadTableFromDevice_StdLin"},
    {"ReadTableFromDevice_StdLin", "ReadTableFromDevice_StdLin"},
    {"abort_WriteTableToDevice_StdLin", "WriteTableToDevice_00"},
    {"WriteTableToDevice_StdLin", "WriteTableToDevice_StdLin"},
};

}  // namespace

// For each entry the call returns the very pointer it was given, so the definition is changed in
// place, and only Label changes: Help stays "host help" and flag 3 stays the only flag set.
TEST(MethodsAttributes, LabelledMethodsSetOnlyTheirLabel) {
    test::TestModel m;
    for (const auto& [name, label] : kLabels) {
        auto def = host_method(name);
        auto in = def;
        EXPECT_EQ(m.model->ComputeMethodAttrs(*m.kernel, m.component_model, name, def), in) << name;
        EXPECT_EQ(def->Label, label) << name;
        EXPECT_EQ(def->Help, "host help") << name;
        EXPECT_EQ(def->ClassFlags.on(), std::vector<std::int32_t>{3}) << name;
    }
}

// The names are three unknown ones plus every catalogue name that neither has a label nor is the
// reset method; "Restart_device" differs from the labelled "Restart_Device" only in case, so the
// lookup must match case exactly.
TEST(MethodsAttributes, OtherMethodsAndUnknownNamesLeaveTheDefinitionAsItCame) {
    test::TestModel m;
    std::vector<std::string> names = {"no_such_method", "Restart_device", "setisonline"};
    for (auto name : dd::kMethodNames)
        if (!kLabels.count(std::string(name)) && name != "__QPK__ResetCCFMethod") names.emplace_back(name);
    // 3 unknown names plus 16 catalogue names outside kLabels and the reset method; adding or
    // removing a catalogue method without updating this count fails here first.
    ASSERT_EQ(names.size(), 3u + 16u);
    for (const auto& name : names) {
        auto def = host_method(name);
        auto in = def;
        EXPECT_EQ(m.model->ComputeMethodAttrs(*m.kernel, m.component_model, name, def), in) << name;
        EXPECT_EQ(def->Label, "host label") << name;
        EXPECT_EQ(def->Help, "host help") << name;
        EXPECT_EQ(def->ClassFlags.on(), std::vector<std::int32_t>{3}) << name;
    }
}

TEST(MethodsAttributes, ResetCcfMethodHasItsTextsAndExactlyClassFlagNine) {
    test::TestModel m;
    auto def = host_method("__QPK__ResetCCFMethod");
    // Flags 0 to 10 are all set beforehand, so the check below shows the call clears every other
    // flag and does not just add flag 9.
    for (int flag = 0; flag <= 10; ++flag) def->ClassFlags.Set(flag, true);
    m.model->ComputeMethodAttrs(*m.kernel, m.component_model, "__QPK__ResetCCFMethod", def);
    EXPECT_EQ(def->Label, "|en|Clear Configuration Changed Flag|de|Löschen des Konfigurationsmerkers");
    EXPECT_EQ(def->Help,
              "|en|Clear the Configuration Changed Flag of the device. It has to be cleared manually."
              "|de|Zurücksetzen des Konfigurationsmerkers (Configuration Changed Flag). Es muss vom Anwender "
              "manuell zurückgesetzt werden.");
    EXPECT_EQ(def->ClassFlags.on(), std::vector<std::int32_t>{9});
    // Computing again gives the same result.
    m.model->ComputeMethodAttrs(*m.kernel, m.component_model, "__QPK__ResetCCFMethod", def);
    EXPECT_EQ(def->ClassFlags.on(), std::vector<std::int32_t>{9});
}

// For every catalogue method and both stored values, the computed validity is the stored one, and
// the definition's Validity field is left unchanged.
TEST(MethodsAttributes, ValidityIsTheOneTheDefinitionHolds) {
    test::TestModel m;
    for (auto name : dd::kMethodNames)
        for (bool held : {false, true}) {
            auto def = host_method(std::string(name));
            def->Validity = held;
            EXPECT_EQ(m.model->ComputeMethodValidity(*m.kernel, m.component_model, std::string(name), def), held)
                << name;
            EXPECT_EQ(def->Validity, held) << name;
        }
}

class MethodsDispatch : public test::MethodRunTest {};

// An empty name, case variants and prefixes of catalogue names all count as unknown, and not one
// of them makes the host create a runtime.
TEST_F(MethodsDispatch, AnUnknownNameCreatesNoRuntime) {
    for (const char* name : {"Restart_device", "restart_device", "", "tag", "read_pv", "__QPK__ResetCCF"})
        run(name);
    EXPECT_TRUE(host.created.empty());
}

// The host's lists are cleared each round, so the checks see only this method's run: exactly one
// runtime, named after the method and created with the fixture's context.
TEST_F(MethodsDispatch, EveryMethodObtainsOneRuntimeUnderItsOwnNameWithTheRunsContext) {
    for (auto name : dd::kMethodNames) {
        host.created.clear();
        host.contexts.clear();
        run(std::string(name));
        EXPECT_EQ(host.created_names(), Calls{std::string(name)});
        ASSERT_EQ(host.contexts.size(), 1u);
        EXPECT_EQ(host.contexts[0], context) << name;
    }
}

class MethodsAbortCheck : public test::MethodRunTest {};

// The abort methods a run registered run in their order, each under its own runtime and as an
// abort method: one that is itself aborted goes on and runs no abort methods of its own.
TEST_F(MethodsAbortCheck, AbortMethodsRunInOrderAsAbortMethodsThenTheRunEnds) {
    // read_MaxDist's first exchange fails after it has registered four abort methods: one unknown
    // name, and __QPK__pre_upload, which registers an abort method of its own.
    prepare("read_MaxDist", [](test::ScriptedRuntime& rt) {
        rt.abort_methods = {"abort_WriteTableToDevice_StdLin", "__QPK__pre_upload", "no_such_method",
                            "abort_ReadTableFromDevice_StdLin"};
        rt.abort_at(0);
    });
    // Every exchange of __QPK__pre_upload fails; because it runs as an abort method it keeps going
    // and never runs its own abort_ReadTableFromDevice_StdLin.
    prepare("__QPK__pre_upload", [](test::ScriptedRuntime& rt) {
        rt.abort_every_exchange();
        rt.abort_methods = {"abort_ReadTableFromDevice_StdLin"};
    });
    set("parLevelUllageMode", 0);
    run("read_MaxDist");

    // The unknown name creates no runtime, and abort_ReadTableFromDevice_StdLin is created once,
    // from the outer list only.
    EXPECT_EQ(host.created_names(), (Calls{"read_MaxDist", "abort_WriteTableToDevice_StdLin", "__QPK__pre_upload",
                                           "abort_ReadTableFromDevice_StdLin"}));
    for (const auto& ctx : host.contexts) EXPECT_EQ(ctx, context);
    EXPECT_EQ(calls(), (Calls)(Seq().read_int("DownloadActive").assign_long("variable_array_index", 85).trans(174, 1)
                               << "AbortMethods()"));
    // Runtime 2 is __QPK__pre_upload, the third one created; it made all 32 exchanges although
    // each failed, never asked for its abort methods and ended with a save.
    const auto& upload = host.runtime(2);
    EXPECT_EQ(upload.exchanges, 32);
    EXPECT_EQ(test::MethodRunTest::count_prefix(upload.calls, "AbortMethods"), 0u);
    EXPECT_EQ(upload.calls.back(), "SaveValues()");
    EXPECT_EQ(value("StatusCallback_StdLin"), "21");  // the last abort method ran after the upload hook's 12
    // The abort methods run nested, after the failed send and before the run returns.
    const auto& log = host.joint_log;
    // joint_log holds the calls of all runtimes in the order they happened, each prefixed by its
    // runtime's name; the first abort method's first call comes straight after the outer
    // AbortMethods().
    auto first_abort = std::find(log.begin(), log.end(), "read_MaxDist: AbortMethods()");
    ASSERT_NE(first_abort, log.end());
    EXPECT_EQ(*(first_abort + 1), "abort_WriteTableToDevice_StdLin: AssignInt(StatusCallback_StdLin, 21)");
    EXPECT_EQ(log.back(), "abort_ReadTableFromDevice_StdLin: SaveValues()");
}

// With nothing registered, a failed first exchange leaves one runtime whose last call is
// AbortMethods(), and nothing is saved afterwards.
TEST_F(MethodsAbortCheck, ARunWithoutAbortMethodsSimplyEnds) {
    prepare("__QPK__init_upload", [](test::ScriptedRuntime& rt) { rt.abort_at(0); });
    run("__QPK__init_upload");
    EXPECT_EQ(host.created_names(), Calls{"__QPK__init_upload"});
    EXPECT_EQ(calls().back(), "AbortMethods()");
    EXPECT_EQ(test::MethodRunTest::count_prefix(calls(), "SaveValues"), 0u);
}

// Passing true runs the read as an abort method: every exchange fails, yet all 33 are sent (one
// for index 26 and 32 points), and the status ends at 8 with progress 0, as after a read that
// succeeds.
TEST_F(MethodsAbortCheck, InAbortIgnoresAFailedSendAndRunsNoAbortMethods) {
    prepare("ReadTableFromDevice_StdLin", [](test::ScriptedRuntime& rt) { rt.abort_every_exchange(); });
    run("ReadTableFromDevice_StdLin", true);
    EXPECT_EQ(host.created_names(), Calls{"ReadTableFromDevice_StdLin"});
    EXPECT_EQ(host.runtime().exchanges, 33);
    EXPECT_EQ(test::MethodRunTest::count_prefix(calls(), "AbortMethods"), 0u);
    EXPECT_EQ(value("StatusCallback_StdLin"), "8");
    EXPECT_EQ(value("ProgressCallback_StdLin"), "0");
}
