// Host workflows against the simulated transmitter in process: finding a variable's command,
// checked sets with their actions and refresh reads, upload and download with the hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <sstream>
#include <thread>

#include "device/rig.hpp"
#include "host/plant/versions.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/workflows.hpp"

namespace {

using device_test::Rig;

nlohmann::ordered_json single(const std::string& name, const ddk::Value& v) {
    host::DataSet d;
    d.set(name, v);
    return d.to_json()["values"];
}

struct WorkflowRig : Rig {
    host::CommandIndex index{*model};
    void set_online(const std::string& name, const std::string& text) {
        host::set_online(*model, *session, index, name, host::check_new_value(*model, name, text));
    }
};

TEST(WorkflowIndex, FindsReadAndWriteCommandsAndTheParameterChannel) {
    WorkflowRig r;
    auto read = r.index.read_route("parDistanceUnit");
    auto write = r.index.write_route("parDistanceUnit");
    ASSERT_TRUE(read && write);
    EXPECT_EQ(read->command, "read_index_parameter");
    EXPECT_EQ(write->command, "write_index_parameter");
    EXPECT_EQ(read->transaction, 1);
    EXPECT_EQ(read->index, 25);
    EXPECT_EQ(write->index, 25);
    auto tag = r.index.read_route("tag");
    ASSERT_TRUE(tag);
    EXPECT_FALSE(tag->index);
    EXPECT_TRUE(r.index.write_route("tag"));
    EXPECT_TRUE(r.index.read_route("device_id"));
    EXPECT_FALSE(r.index.write_route("device_id"));
}

// Devices uploaded at once, each on its own session and model on one shared load, with different
// distance units and calibrations: each data set holds its own device's values, as an upload of
// that device alone reads them, and the indexes that came out the same hold their tables once.
TEST(WorkflowIndex, DevicesOnOneLoadUploadAtOnceEachItsOwnValues) {
    const auto make = host::shared_model_loader(DD_TEST_COMPONENT);
    constexpr int kDevices = 4;
    std::vector<std::shared_ptr<device::Transmitter>> devices;
    for (int d = 0; d < kDevices; ++d) {
        device::Identity id;
        id.device_id = 0x00B000 + static_cast<std::uint32_t>(d);
        devices.push_back(std::make_shared<device::Transmitter>(id));
        devices.back()->set_number(25, d % 2 == 0 ? 45 : 47);      // m or inch
        devices.back()->set_number(45, 10000.0 + 1000.0 * d);  // the empty distance, held in mm
    }
    std::vector<host::DataSet> uploaded(kDevices);
    std::vector<std::unique_ptr<host::CommandIndex>> indexes(kDevices);
    std::vector<std::string> faults(kDevices);
    std::vector<std::thread> threads;
    for (int d = 0; d < kDevices; ++d)
        threads.emplace_back([&, d] {
            try {
                auto model = make();
                host::Session session(*model, std::make_unique<host::InProcessTransport>(devices[d]));
                session.connect();
                indexes[d] = std::make_unique<host::CommandIndex>(*model);
                uploaded[d] = host::upload(*model, session, *indexes[d]);
            } catch (const std::exception& e) {
                faults[d] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (int d = 0; d < kDevices; ++d) {
        SCOPED_TRACE(d);
        ASSERT_EQ(faults[d], "");
        ASSERT_TRUE(uploaded[d].find("parDistanceUnit") && uploaded[d].find("parEmptyCalibration"));
        EXPECT_EQ(*uploaded[d].find("parDistanceUnit"), ddk::Value(std::int64_t{d % 2 == 0 ? 45 : 47}));
        const double empty = (10000.0 + 1000.0 * d) / (d % 2 == 0 ? 1000.0 : 25.4);
        EXPECT_NEAR(uploaded[d].find("parEmptyCalibration")->number(), empty, 1e-3);
        EXPECT_EQ(uploaded[d].identity["device_id"], 0x00B000 + d);
        // The device read again afterwards by a model of a load of its own.
        auto alone = host::load_model(DD_TEST_COMPONENT);
        host::Session session(*alone, std::make_unique<host::InProcessTransport>(devices[d]));
        session.connect();
        const host::CommandIndex index(*alone);
        const auto again = host::upload(*alone, session, index);
        // (The measurements move on with the device's clock; the configuration is the same.)
        EXPECT_TRUE(host::plant::same_configuration(*alone, again, uploaded[d]));
        EXPECT_FALSE(host::plant::same_configuration(*alone, again, uploaded[(d + 1) % kDevices]));
        EXPECT_EQ(again.identity, uploaded[d].identity);
        EXPECT_TRUE(indexes[d]->shares_tables_with(*indexes[0]));
        EXPECT_EQ(index.read_route("parEmptyCalibration"), indexes[d]->read_route("parEmptyCalibration"));
    }
    // An index chosen for reading together is one of its own: the one it came from keeps its routes.
    const auto before = indexes[1]->read_route("parEmptyCalibration");
    const auto together = indexes[0]->reading_together({"tag", "message", "descriptor", "date"});
    EXPECT_FALSE(together.shares_tables_with(*indexes[0]));
    EXPECT_TRUE(indexes[1]->shares_tables_with(*indexes[0]));
    EXPECT_EQ(indexes[1]->read_route("parEmptyCalibration"), before);
}

// Answers every request as the device answers it at one instant of its clock (each on a copy of
// it, carried out at that moment), so that values read through other commands, in another number
// of transactions, can be compared.
class OneInstant : public host::Transport {
public:
    OneInstant(const device::Transmitter& device, device::Duration at, int& transactions)
        : device_(device), at_(at), transactions_(transactions) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        ++transactions_;
        device::Transmitter copy = device_;
        copy.clock().advance_to(at_ - device::wire_time(request.size()) - device::kTurnaround);
        auto reply = copy.handle(request);
        if (!reply.frame) throw host::TransportError(host::TransportError::Kind::Timeout, "no answer");
        return *reply.frame;
    }
    std::string describe() const override { return "the simulated transmitter at one instant"; }

private:
    device::Transmitter device_;
    device::Duration at_;
    int& transactions_;
};

// Variables one reply carries together are read with one transaction, with the values the
// routes read one by one give; the index they were chosen from keeps its routes.
TEST(WorkflowIndex, ReadingTogetherTakesOneTransactionForWhatOneReplyCarries) {
    const device::Transmitter device;
    const device::Duration at = std::chrono::seconds(4321);
    struct Host {
        std::unique_ptr<host::DeviceModel> model = device_test::load();
        int transactions = 0;
        std::unique_ptr<host::Session> session;
        host::CommandIndex index{*model};
        Host(const device::Transmitter& device, device::Duration at) {
            session = std::make_unique<host::Session>(*model, std::make_unique<OneInstant>(device, at, transactions));
            session->connect();
            transactions = 0;
        }
    };
    Host one(device, at), together(device, at);
    const auto names = host::trend_variables(*one.model);
    ASSERT_EQ(names.size(), 7u);
    host::read_variables(*one.model, *one.session, one.index, names);
    EXPECT_EQ(one.transactions, 7);  // each through the parameter channel

    // Command 3 carries the loop current and the PV; the others come one a reply.
    const auto chosen = together.index.reading_together(names);
    EXPECT_EQ(chosen.read_route("parCurrentOutput")->command, "read_dynamic_variables_and_pv_current");
    EXPECT_EQ(chosen.read_route("parMeasuredValue")->command, "read_dynamic_variables_and_pv_current");
    EXPECT_EQ(chosen.read_route("parMeasuredLevel"), together.index.read_route("parMeasuredLevel"));
    EXPECT_EQ(together.index.read_route("parCurrentOutput")->command, "read_index_parameter");
    host::read_variables(*together.model, *together.session, chosen, names);
    EXPECT_EQ(together.transactions, 6);
    for (const auto& n : names) {
        const auto& a = one.model->values().get(n);
        const auto& b = together.model->values().get(n);
        ASSERT_TRUE(a.is_number() && b.is_number()) << n;
        EXPECT_EQ(a.number(), b.number()) << n;
        EXPECT_TRUE(together.model->values().origin(n) == one.model->values().origin(n)) << n;
    }
    // Alone, a variable keeps its own route.
    EXPECT_EQ(together.index.reading_together({"parCurrentOutput"}).read_route("parCurrentOutput"),
              together.index.read_route("parCurrentOutput"));
}

TEST(WorkflowSet, DistanceUnitWritesThroughTheParameterChannelAndRereadsItsUpdateItems) {
    WorkflowRig r;
    r.set_online("parOperationCode", "716");
    EXPECT_FALSE(r.device->locked());
    r.model->values().set("parEmptyCalibration", ddk::Value());  // not read yet
    r.model->values().set("parAbsMaxMessDist_special", ddk::Value());
    r.set_online("parDistanceUnit", "44");
    EXPECT_EQ(r.device->distance_unit(), 44);
    EXPECT_EQ(r.get("parDistanceUnit").as_int(), 44);
    // Update items of the distance-unit relations come back in the new unit.
    EXPECT_NEAR(r.real("parEmptyCalibration"), 15.0 / 0.3048, 1e-3);
    // The post-write action read_MaxDist refreshed the special maximum distance.
    EXPECT_FALSE(r.get("parAbsMaxMessDist_special").is_empty());
}

TEST(WorkflowSet, RefusedWriteReportsTheResponseAndKeepsTheHostValue) {
    WorkflowRig r;  // locked device
    r.model->values().set("parOperationCode", 716);  // the host thinks it is unlocked
    r.model->values().set("parDistanceUnit", 45);
    try {
        r.set_online("parDistanceUnit", "44");
        FAIL() << "write accepted by a locked device";
    } catch (const host::WorkflowError& e) {
        EXPECT_NE(std::string(e.what()).find("In write protect mode"), std::string::npos) << e.what();
    }
    EXPECT_EQ(r.get("parDistanceUnit").as_int(), 45);
    EXPECT_EQ(r.device->distance_unit(), 45);
}

TEST(WorkflowSet, FaultsAreOneLineErrors) {
    for (const char* fault : {"175=silent", "175=comm", "175=rc:6"}) {
        WorkflowRig r;
        r.set_online("parOperationCode", "716");
        r.device->faults().add(device::parse_fault(fault));
        EXPECT_THROW(r.set_online("parDistanceUnit", "44"), host::WorkflowError) << fault;
    }
}

TEST(WorkflowSet, BadValuesAreRefusedBeforeAnythingIsSent) {
    WorkflowRig r;
    r.model->values().set("parOperationCode", 716);
    const auto sent = r.device->transactions();
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{{"noSuchVariable", "1"},
                                                                            {"parMeasuredDistance", "1"},
                                                                            {"parEmptyCalibration", "-1"},
                                                                            {"parDistanceUnit", "12"},
                                                                            {"parDistanceUnit", "x"},
                                                                            {"tag", "lower"},
                                                                            {"tag", "TOO-LONG-TAG"}})
        EXPECT_THROW(host::check_new_value(*r.model, name, text), host::UsageError) << name << "=" << text;
    r.model->values().set("parOperationCode", 0);
    EXPECT_THROW(host::check_new_value(*r.model, "parDistanceUnit", "44"), host::UsageError);
    EXPECT_EQ(r.device->transactions(), sent);
    r.model->values().set("parOperationCode", 716);
    EXPECT_EQ(host::check_new_value(*r.model, "parDistanceUnit", "ft").as_int(), 44);
    EXPECT_EQ(host::check_new_value(*r.model, "tag", "TANK 7").as_text(), "TANK 7");
}

TEST(WorkflowTransfer, UploadThenDownloadLeavesTheConfigurationUnchanged) {
    WorkflowRig r;
    auto a = host::upload(*r.model, *r.session, r.index);
    EXPECT_EQ(a.identity["device_type"], 0x3C);
    EXPECT_EQ(a.identity["tag"], "LT-101");
    ASSERT_NE(a.find("parDistanceUnit"), nullptr);
    ASSERT_NE(a.find("LEInputLevelManual_1_31"), nullptr);

    // Change the device, then download the data set: the change is undone.
    r.unlock();
    ASSERT_EQ(r.write_parameter(25, "parDistanceUnit", 44), 0);
    r.set("parOperationCode_DIAGNOSTIC", 0);
    r.send("write_index_parameter", 4);
    auto summary = host::download(*r.model, *r.session, r.index, a);
    EXPECT_GE(summary.written, 1u);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(r.device->distance_unit(), 45);
    EXPECT_TRUE(r.device->locked());  // the unlock parameter is restored

    auto b = host::upload(*r.model, *r.session, r.index);
    auto menu = r.model->compute_menu("UploadMenuDTM");
    for (const auto& item : menu->Items->entries) {
        if (item->Qualifier(ddk::kQualifierReadOnly)) continue;
        const auto& n = item->Ref->Name;
        if (n == "parMeasuredValue" || n == "parMeasuredLevel" || n == "parMeasuredDistance" ||
            n == "parCurrentOutput" || n == "parActualError" || n == "parEchoQuality" ||
            n == "parInputLevelHalfAuto")
            continue;  // measurements move with the level
        const auto* va = a.find(n);
        const auto* vb = b.find(n);
        ASSERT_EQ(va == nullptr, vb == nullptr) << n;
        if (va) {
            EXPECT_EQ(single(n, *va), single(n, *vb)) << n;
        }
    }
}

TEST(WorkflowTransfer, DownloadVetoedInWhgModeChangesNothing) {
    WorkflowRig r;
    auto a = host::upload(*r.model, *r.session, r.index);
    a.set("parDistanceUnit", 44);
    r.device->set_number(46, 1);  // WHG mode
    const auto revision = r.device->revision();
    try {
        host::download(*r.model, *r.session, r.index, a);
        FAIL() << "download in WHG mode";
    } catch (const host::WorkflowError& e) {
        EXPECT_STREQ(e.what(), "Download aborted, device is in WHG Mode.");
    }
    EXPECT_EQ(r.device->revision(), revision);
    EXPECT_EQ(r.device->distance_unit(), 45);
}

TEST(WorkflowTransfer, DownloadRefusesAnotherDeviceRevision) {
    WorkflowRig r;
    auto a = host::upload(*r.model, *r.session, r.index);
    a.identity["device_revision"] = 3;
    EXPECT_THROW(host::download(*r.model, *r.session, r.index, a), host::UsageError);
}

TEST(WorkflowStatus, ReadsTheStatusBytesWithTheirTextsAndClearsTheChangedFlag) {
    WorkflowRig r;
    r.device->set_condition(641, true);  // no usable echo
    r.device->set_config_changed(true);
    const auto names = host::read_status(*r.model, *r.session);
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names.front(), "device_status");
    bool any_set = false;
    for (std::size_t i = 1; i < names.size(); ++i)
        any_set = any_set || host::formatted_value(*r.model, names[i]) != "(none)";
    EXPECT_TRUE(any_set);
    EXPECT_NE(static_cast<int>(r.get("device_status").number()) & 64, 0);  // configuration changed
    host::clear_config_changed(*r.model, *r.session);
    EXPECT_FALSE(r.device->config_changed());
}

TEST(WorkflowLin, WritesAndReadsTheTableWithProgress) {
    WorkflowRig r;
    r.set_online("parOperationCode", "716");
    EXPECT_EQ(host::lin_transfer(*r.model, *r.session, false), "EXIT_READ_TABLE");  // also the customer unit
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*r.model, k, {0.5 * k, 10.0 * k});
    std::vector<std::size_t> progress;
    host::WorkflowCallbacks cb;
    cb.progress = [&](std::size_t done, std::size_t, const std::string&) { progress.push_back(done); };
    EXPECT_EQ(host::lin_transfer(*r.model, *r.session, true, cb), "EXIT_WRITE_TABLE");
    EXPECT_NEAR(r.device->table()[31].volume, 310.0, 1e-3);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 32u);

    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*r.model, k, {0, 0});
    EXPECT_EQ(host::lin_transfer(*r.model, *r.session, false), "EXIT_READ_TABLE");
    EXPECT_NEAR(host::lin_table(*r.model)[31].volume, 310.0, 1e-3);
}

TEST(WorkflowLin, WriteToALockedDeviceAbortsWithTheState) {
    WorkflowRig r;
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*r.model, k, {0.5 * (k + 1), 10.0 * k});
    const auto table = r.device->table();
    try {
        host::lin_transfer(*r.model, *r.session, true);
        FAIL();
    } catch (const host::WorkflowError& e) {
        EXPECT_NE(std::string(e.what()).find("the transfer did not complete"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("the table and its settings are as they were (read back)"), std::string::npos)
            << e.what();
    }
    for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(r.device->table()[k].volume, table[k].volume) << k;
}

// Semicolons with decimal commas, and the units a header names.
TEST(WorkflowLin, CsvSeparatorsAndUnits) {
    const struct {
        const char* text;
        std::vector<std::pair<double, double>> rows;
        const char* level_unit;
        const char* volume_unit;
    } cases[] = {
        {"level [ft],volume [usgal]\n0,0\n1.5,10\n", {{0, 0}, {1.5, 10}}, "ft", "usgal"},
        {"level;volume\n0,5;5\n1,25;12,5\n", {{0.5, 5}, {1.25, 12.5}}, "", ""},
        {"0,5;5\n", {{0.5, 5}}, "", ""},
        {"Niveau [m] ; Volumen [m³]\n1;2\n", {{1, 2}}, "m", "m³"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        const auto csv = host::parse_lin_csv_file(in, "t.csv");
        ASSERT_EQ(csv.rows.size(), c.rows.size()) << c.text;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_DOUBLE_EQ(csv.rows[i].level, c.rows[i].first) << c.text;
            EXPECT_DOUBLE_EQ(csv.rows[i].volume, c.rows[i].second) << c.text;
        }
        EXPECT_EQ(csv.level_unit, c.level_unit) << c.text;
        EXPECT_EQ(csv.volume_unit, c.volume_unit) << c.text;
    }
    // A file's units against the table's: the same or none pass; another, or one the host does not
    // know, is refused naming both.
    const struct {
        host::LinUnits file, table;
        const char* error;
    } checks[] = {
        {{"m", "l"}, {"m", "l"}, nullptr},
        {{"", ""}, {"ft", "usgal"}, nullptr},
        {{"ft", ""}, {"m", "l"}, "t.csv: the file's levels are in ft, the table's in m (the unit of parMeasuredLevel)"},
        {{"m", "usgal"}, {"m", "l"}, "t.csv: the file's volumes are in usgal, the table's in l (the unit of parMeasuredValue)"},
        {{"m", ""}, {"", ""}, "the unit of the table's levels (that of parMeasuredLevel) is not known"},
    };
    for (const auto& c : checks) {
        host::LinCsv csv;
        csv.level_unit = c.file.level;
        csv.volume_unit = c.file.volume;
        std::string error;
        try {
            host::check_lin_units(csv, c.table, "t.csv");
        } catch (const host::UsageError& e) {
            error = e.what();
        }
        if (!c.error) EXPECT_EQ(error, "") << c.file.level << "/" << c.file.volume;
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // What is exported names the units and reads back with them.
    const std::vector<host::LinPoint> table = {{0, 0}, {1.5, 10}, {0, 0}};
    const auto text = host::lin_csv_text(table, {"ft", "usgal"});
    EXPECT_EQ(text, "level [ft],volume [usgal]\n0.0,0.0\n1.5,10.0\n");
    std::istringstream in(text);
    const auto back = host::parse_lin_csv_file(in, "t.csv");
    EXPECT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.level_unit, "ft");
}

TEST(WorkflowLin, ImportNamesTheRowWhoseLevelDoesNotRise) {
    EXPECT_NO_THROW(host::check_lin_table({{0, 0}, {1, 10}, {2, 20}}));
    try {
        host::check_lin_table({{0, 0}, {2, 10}, {2, 20}, {3, 30}});
        FAIL();
    } catch (const host::UsageError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("row 3:", 0), 0u) << e.what();
    }
}

TEST(WorkflowLin, CsvRowsAreReadOrRefusedWithTheirRowNumber) {
    const auto parse = [](const std::string& text) {
        std::istringstream in(text);
        return host::parse_lin_csv(in, "t.csv");
    };
    auto t = parse("level,volume\r\n0,0\r\n\n 1.5 , 10\r\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_DOUBLE_EQ(t[1].level, 1.5);
    EXPECT_DOUBLE_EQ(t[1].volume, 10);
    std::string rows;
    for (int k = 0; k < 33; ++k) rows += std::to_string(k) + "," + std::to_string(k) + "\n";
    // A first line is a header only when no field reads as a number: a malformed first row is
    // said, not dropped.
    for (auto [text, row] : std::vector<std::pair<std::string, std::string>>{
             {"0,0\n1;2\n", "row 2 (line 2) "}, {"level,volume\n0,0\nx,1\n", "row 2 (line 3) "},
             {rows, "row 33 (line 33):"}, {"level,volume\n\n", "no rows"},
             {"0.5;5\n1,10\n", "row 2 (line 2) is no pair of numbers 'level;volume'"},
             {"0.5,abc\n1,10\n", "row 1 (line 1) "}, {"\n0.5\n1,10\n", "row 1 (line 2) "},
             {"level,volume,3\n", "row 1 (line 1) "}}) {
        try {
            parse(text);
            ADD_FAILURE() << text;
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(row), std::string::npos) << e.what();
        }
    }
}

}  // namespace
