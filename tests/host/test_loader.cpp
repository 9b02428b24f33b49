// Loading the component through its entry points; identity, resources and registration.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <map>
#include <set>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ddk/runtime.hpp"
#include "host/model/loader.hpp"
#include "host/model/model.hpp"
#include "host/views/json_view.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh directory under the build tree, removed afterwards.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name) : path(fs::path(DD_TEST_BUILD_DIR) / "tmp" / name) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string load_error(const std::string& path) {
    try {
        host::ComponentLibrary::open(path);
    } catch (const host::LoadError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Loader, ErrorsNameTheFileAndTheFault) {
    EXPECT_EQ(load_error("/nonexistent/QPK.so"), "/nonexistent/QPK.so: no such file");

    TempDir dir("loader_errors");
    auto text = (dir.path / "notes.so").string();
    std::ofstream(text) << "not a library\n";
    auto e = load_error(text);
    EXPECT_EQ(e.rfind(text + ": cannot load: ", 0), 0u) << e;
    EXPECT_EQ(e.find('\n'), std::string::npos);

    EXPECT_EQ(load_error(DD_TEST_PLAIN_LIBRARY),
              std::string(DD_TEST_PLAIN_LIBRARY) + ": not a component: entry point DllGetClassObject missing");
}

// A damaged component file, or something that is no file, is refused before the dynamic loader
// sees it: a cut-off library would map pages past its end (a bus error on first touch), and a fifo
// would block the loader for ever.
TEST(Loader, RefusesCutOffFilesAndWhatIsNoRegularFile) {
    TempDir dir("loader_cut");
    std::string whole;
    {
        std::ifstream in(DD_TEST_COMPONENT, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(whole.size(), 200000u);
    const struct {
        std::size_t size;
        const char* why;
    } cuts[] = {
        {100000, "the file is truncated"},
        {200, "the file is truncated"},        // the program headers themselves are cut
        {40, "its ELF header is cut off"},
        {10, "no ELF header"},
        {0, "no ELF header"},
    };
    for (const auto& c : cuts) {
        const auto path = (dir.path / ("cut" + std::to_string(c.size) + ".so")).string();
        std::ofstream(path, std::ios::binary).write(whole.data(), static_cast<std::streamsize>(c.size));
        const auto e = load_error(path);
        EXPECT_EQ(e.rfind(path + ": cannot load: ", 0), 0u) << c.size << ": " << e;
        EXPECT_NE(e.find(c.why), std::string::npos) << c.size << ": " << e;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }

    const auto fifo = (dir.path / "pipe.so").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_error(fifo), fifo + ": cannot load: not a regular file");
    EXPECT_EQ(load_error(dir.path.string()), dir.path.string() + ": cannot load: it is a folder");
}

TEST(Loader, CreatesBothObjectsThroughTheEntryPointsAndUnloadsWhenAllAreReleased) {
    auto lib = host::ComponentLibrary::open(DD_TEST_COMPONENT);
    EXPECT_TRUE(lib->can_unload_now());
    ASSERT_EQ(lib->type_library().classes.size(), 2u);
    EXPECT_EQ(lib->type_library().name, "QPK5A_3C_0401");
    {
        auto info = lib->create_kernel_information();
        EXPECT_FALSE(lib->can_unload_now());
        auto model = lib->create_data_model();
        info.reset();
        EXPECT_FALSE(lib->can_unload_now());
        // Another reference through QueryInterface of the default interface keeps it alive.
        void* again = nullptr;
        const auto& cls = lib->type_library().classes[1];
        ASSERT_EQ(model->QueryInterface(cls.default_iid, &again), ddk::S_OK);
        model.reset();
        EXPECT_FALSE(lib->can_unload_now());
        static_cast<ddk::IDDDataModel*>(again)->Release();
    }
    EXPECT_TRUE(lib->can_unload_now());
}

TEST(Loader, ClassObjectsAnswerOnlyTheirInterfaces) {
    auto lib = host::ComponentLibrary::open(DD_TEST_COMPONENT);
    auto info = lib->create_kernel_information();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(ddk::IID_IDDDataModel, &out), ddk::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(Identity, MembersAndStandardMenuPlaces) {
    auto model = host::load_model(DD_TEST_COMPONENT);
    auto& info = model->information();
    EXPECT_EQ(info.ServerName(), "QPK5A_3C_0401.dll");
    EXPECT_EQ(info.ServerPath(), fs::path(DD_TEST_COMPONENT).parent_path().string());
    EXPECT_NE(info.ServerPath().back(), '/');
    EXPECT_EQ(info.DeviceName(), "Sondrix M / KTV 7x / V4.xx");
    EXPECT_EQ(info.DeviceDescription(), "Level (Microwave)");
    EXPECT_EQ(info.ManufacturerName(), "Quorvel");
    EXPECT_EQ(info.GetLocalVersion(), " 1.4.188.39");
    EXPECT_EQ(info.ExternalHelpFile(), "");

    const std::map<int, std::string> places = {
        {1, "UploadMenuDTM"},     {2, "menu_Print_Offline"},      {3, "menu_Print_Online"},
        {4, "menuObserveTrend"},  {5, "menuObserveTrend"},        {6, "__QPK__status_display"},
        {11, "menu_Simulation"},  {12, "__QPK__connection_menu"},
    };
    for (int id : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 100}) {
        auto it = places.find(id);
        EXPECT_EQ(info.StdMenuEntry(id), it == places.end() ? "" : it->second) << id;
        EXPECT_EQ(info.ExtMenuEntry(id), "");
        std::string app = "a", name = "n", desc = "d";
        info.GetExtMenuDescription(id, app, name, desc);
        EXPECT_EQ(app + name + desc, "and");
    }
}

TEST(Identity, IconsAreRealImagesFromTheResources) {
    auto model = host::load_model(DD_TEST_COMPONENT);
    auto& info = model->information();
    auto man = info.ManufacturerIcon();
    auto dev = info.DeviceIcon();
    EXPECT_EQ(man.Width, 32);
    EXPECT_EQ(man.Height, 32);
    EXPECT_EQ(man.BitsPerPixel, 24);
    EXPECT_EQ(man.Pixels.size(), 32u * 32u * 3u);
    EXPECT_EQ(dev.Width, 48);
    EXPECT_EQ(dev.Height, 48);
    EXPECT_EQ(dev.BitsPerPixel, 24);
    EXPECT_EQ(dev.Pixels.size(), 48u * 48u * 3u);
    // Not a flat fill: a picture has several colours.
    std::set<std::array<std::uint8_t, 3>> colours;
    for (std::size_t i = 0; i < dev.Pixels.size(); i += 3)
        colours.insert({dev.Pixels[i], dev.Pixels[i + 1], dev.Pixels[i + 2]});
    EXPECT_GE(colours.size(), 4u);

    auto group = model->library().resource(ddk::abi::kResIconGroup, "100");
    ASSERT_TRUE(group);
    EXPECT_EQ((*group)[2], 1);  // an icon file
    EXPECT_EQ((*group)[4], 1);  // with one image
}

TEST(Identity, ResourcesOfTheComponentFile) {
    auto lib = host::ComponentLibrary::open(DD_TEST_COMPONENT);
    auto text = [&](const char* type, const char* name) {
        auto r = lib->resource(type, name);
        return r ? std::string(reinterpret_cast<const char*>(r->data()), r->size()) : std::string("<none>");
    };
    EXPECT_EQ(text(ddk::abi::kResString, "1000"), "QUORVEL");
    auto version = text(ddk::abi::kResVersion, "1");
    for (const char* line : {"FILEVERSION=1.4.188.39\n", "PRODUCTVERSION=1.4.0.188\n", "CompanyName=Quorvel\n",
                             "ProductName=Sondrix M / KTV 7x / V4.xx\n", "FileVersion=1.04.0188\n",
                             "ProductVersion=1.4.188.39\n", "InternalName=QPK5A_3C_0401\n",
                             "OriginalFilename=QPK5A_3C_0401.dll\n", "OLESelfRegister=\n"})
        EXPECT_NE(version.find(line), std::string::npos) << line;

    const auto& classes = lib->type_library().classes;
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "KernelInformation");
    EXPECT_EQ(classes[0].default_interface, "_KernelInformation");
    EXPECT_EQ(classes[1].name, "DDDataModel");
    EXPECT_EQ(classes[1].default_interface, "_DDDataModel");
    for (auto [name, cls] : {std::pair{"_IID_DDDATAMODEL", &classes[1]}, std::pair{"_IID_KERNELINFORMATION", &classes[0]}}) {
        auto r = lib->resource(ddk::abi::kResCustom, name);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 20u);
        EXPECT_EQ((*r)[0], 16);
        EXPECT_EQ((*r)[1] | (*r)[2] | (*r)[3], 0);
        EXPECT_TRUE(std::equal(r->begin() + 4, r->end(), cls->default_iid.bytes.begin()));
    }
    EXPECT_FALSE(lib->resource(ddk::abi::kResString, "1001"));
}

TEST(Registration, RecordIsWrittenReplacedAndRemoved) {
    TempDir dir("components");
    setenv("DDK_COMPONENT_DIR", dir.path.c_str(), 1);
    auto lib = host::ComponentLibrary::open(DD_TEST_COMPONENT);
    ASSERT_EQ(lib->register_server(), ddk::S_OK);
    ASSERT_EQ(lib->register_server(), ddk::S_OK);
    auto records = ddk::rt::read_registrations(dir.path);
    ASSERT_EQ(records.size(), 1u);
    auto& f = records[0].fields;
    EXPECT_EQ(f["server"], "QPK5A_3C_0401");
    EXPECT_EQ(f["library"], fs::weakly_canonical(DD_TEST_COMPONENT).string());
    EXPECT_EQ(f["class.DDDataModel.clsid"], lib->type_library().classes[1].clsid.str());
    EXPECT_EQ(f["class.DDDataModel.interface"], "IDDDataModel " + ddk::IID_IDDDataModel.str());
    EXPECT_EQ(f["identity.DeviceName"], "Sondrix M / KTV 7x / V4.xx");
    EXPECT_EQ(f["identity.LocalVersion"], " 1.4.188.39");
    // no temporary files left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    ASSERT_EQ(lib->unregister_server(), ddk::S_OK);
    EXPECT_TRUE(ddk::rt::read_registrations(dir.path).empty());
    unsetenv("DDK_COMPONENT_DIR");
}

TEST(Registration, ComponentDirectoryFallsBackToTheDataHome) {
    unsetenv("DDK_COMPONENT_DIR");
    setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(ddk::rt::component_dir(), fs::path("/x/data/ddk/components"));
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(ddk::rt::component_dir(), fs::path("/home/u/.local/share/ddk/components"));
}

// --- One load shared by the models of many devices ---------------------------------------------

// A model on a shared load is the model a load of its own gives: every item computed alike, the
// same registration and lists.
TEST(SharedLoad, AModelOnItIsTheModelOfALoadOfItsOwn) {
    const auto loaded = host::LoadedComponent::load(DD_TEST_COMPONENT);
    ASSERT_TRUE(loaded->registry()) << "the component's registration is shared";
    auto shared = loaded->model();
    auto own = host::load_model(DD_TEST_COMPONENT);
    EXPECT_EQ(host::registration_json(*shared), host::registration_json(*own));
    EXPECT_EQ(host::dump_json(*shared), host::dump_json(*own));
    EXPECT_EQ(shared->diagnostics().lines(), own->diagnostics().lines());
}

// Two devices on one load: each holds its own values, and a definition computed from one device's
// values is that device's alone; the loaded definitions stay as registered.
TEST(SharedLoad, TwoDevicesHoldTheirOwnValuesAndDefinitionsComputedFromThem) {
    const auto loaded = host::LoadedComponent::load(DD_TEST_COMPONENT);
    auto liquid = loaded->model();
    auto solid = loaded->model();
    liquid->set_value("parMediaType", ddk::Value(std::int64_t{0}));
    solid->set_value("parMediaType", ddk::Value(std::int64_t{1}));
    liquid->set_value("parTankShape", ddk::Value(std::int64_t{3}));

    // The tank shape counts for liquids only.
    const auto in_liquid = liquid->compute_variable("parTankShape");
    const auto in_solid = solid->compute_variable("parTankShape");
    EXPECT_TRUE(in_liquid->Validity);
    EXPECT_FALSE(in_solid->Validity);
    EXPECT_NE(in_liquid, in_solid);
    EXPECT_EQ(in_liquid->Value, ddk::Value(std::int64_t{3}));
    EXPECT_TRUE(in_solid->Value.is_empty());
    // Computing one device's again leaves the other's as it was computed.
    EXPECT_TRUE(liquid->compute_variable("parTankShape")->Validity);
    EXPECT_FALSE(in_solid->Validity);
    EXPECT_EQ(liquid->values().get("parMediaType"), ddk::Value(std::int64_t{0}));
    EXPECT_EQ(solid->values().get("parMediaType"), ddk::Value(std::int64_t{1}));

    const auto registered = loaded->registry()->find("parTankShape", ddk::kVariable)->AsVariable();
    ASSERT_TRUE(registered);
    EXPECT_NE(registered, in_liquid);
    EXPECT_TRUE(registered->Value.is_empty());
    EXPECT_FALSE(registered->TypeDef->Type);
    EXPECT_TRUE(registered->TypeDef->enums.empty());

    // A device that goes leaves the others working.
    liquid.reset();
    EXPECT_FALSE(solid->compute_variable("parTankShape")->Validity);
    solid->set_value("parMediaType", ddk::Value(std::int64_t{0}));
    EXPECT_TRUE(solid->compute_variable("parTankShape")->Validity);
}

// What the devices of one load hold once (enumeration entries, action lists, element lists) is
// only what came out the same for each: a limit and a unit computed from one device's distance unit
// stay that device's, and a device computing again does not change what another one holds.
TEST(SharedLoad, DevicesHoldEqualEntriesOnceAndWhatTheirValuesMakeDifferentAlone) {
    const auto loaded = host::LoadedComponent::load(DD_TEST_COMPONENT);
    auto metric = loaded->model();
    auto imperial = loaded->model();
    metric->set_value("parDistanceUnit", ddk::Value(std::int64_t{45}));    // m
    imperial->set_value("parDistanceUnit", ddk::Value(std::int64_t{47}));  // inch

    const auto in_m = metric->compute_variable("parInnovationFiltConstMax");
    const auto in_inch = imperial->compute_variable("parInnovationFiltConstMax");
    ASSERT_TRUE(in_m->TypeDef->MaxValue.count(0) && in_inch->TypeDef->MaxValue.count(0));
    EXPECT_NE(in_m->TypeDef, in_inch->TypeDef);
    EXPECT_NE(in_m->TypeDef->MaxValue.at(0), in_inch->TypeDef->MaxValue.at(0));
    EXPECT_NE(in_m->ConstantUnit, in_inch->ConstantUnit);
    const auto max_m = in_m->TypeDef->MaxValue.at(0);
    const auto unit_m = in_m->ConstantUnit;

    // The same enumeration computed for both: the entries are equal, and held once.
    const auto unit_m_def = metric->compute_variable("parDistanceUnit");
    const auto unit_inch_def = imperial->compute_variable("parDistanceUnit");
    ASSERT_FALSE(unit_m_def->TypeDef->enums.empty());
    EXPECT_NE(unit_m_def, unit_inch_def);
    EXPECT_NE(unit_m_def->TypeDef, unit_inch_def->TypeDef);
    ASSERT_EQ(unit_m_def->TypeDef->enums.size(), unit_inch_def->TypeDef->enums.size());
    for (std::size_t i = 0; i < unit_m_def->TypeDef->enums.size(); ++i)
        EXPECT_EQ(unit_m_def->TypeDef->enums[i], unit_inch_def->TypeDef->enums[i]) << i;
    EXPECT_EQ(unit_m_def->Value, ddk::Value(std::int64_t{45}));
    EXPECT_EQ(unit_inch_def->Value, ddk::Value(std::int64_t{47}));
    // A model of a load of its own holds entries of its own.
    auto alone = host::load_model(DD_TEST_COMPONENT);
    EXPECT_NE(alone->compute_variable("parDistanceUnit")->TypeDef->enums.front(), unit_m_def->TypeDef->enums.front());

    // The other device changes unit and computes again: the first keeps what it computed.
    imperial->set_value("parDistanceUnit", ddk::Value(std::int64_t{49}));  // mm
    imperial->compute_variable("parInnovationFiltConstMax");
    EXPECT_EQ(in_m->TypeDef->MaxValue.at(0), max_m);
    EXPECT_EQ(in_m->ConstantUnit, unit_m);
    EXPECT_EQ(metric->compute_variable("parInnovationFiltConstMax")->TypeDef->MaxValue.at(0), max_m);

    // Each dump is the dump of a load of its own with the same values.
    for (auto* model : {metric.get(), imperial.get()}) {
        auto own = host::load_model(DD_TEST_COMPONENT);
        own->set_value("parDistanceUnit", model->values().get("parDistanceUnit"));
        EXPECT_EQ(host::dump_json(*model), host::dump_json(*own));
    }
}

// Models made and worked on one load from several threads at once, each with its own values.
TEST(SharedLoad, ModelsOnOneLoadWorkFromSeveralThreadsAtOnce) {
    const auto make = host::shared_model_loader(DD_TEST_COMPONENT);
    const auto reference = host::dump_json(*host::load_model(DD_TEST_COMPONENT))["variables"];
    constexpr int kThreads = 6;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                auto model = make();
                if (host::dump_json(*model)["variables"] != reference) faults[t] += "a dump unlike a load of its own; ";
                for (int round = 0; round < 20; ++round) {
                    const std::int64_t media = (t + round) % 2;
                    model->set_value("parMediaType", ddk::Value(media));
                    model->set_value("parEmptyCalibration", ddk::Value(1.0 * t + 0.25 * round));
                    const auto shape = model->compute_variable("parTankShape");
                    const auto empty = model->compute_variable("parEmptyCalibration");
                    if (shape->Validity != (media == 0)) faults[t] += "validity of another device; ";
                    if (!(empty->Value == ddk::Value(1.0 * t + 0.25 * round))) faults[t] += "value of another device; ";
                }
            } catch (const std::exception& e) {
                faults[t] += e.what();
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// A component that cannot be loaded fails each call with its error, naming the file.
TEST(SharedLoad, ALoadThatFailsNamesTheFileEachTime) {
    const auto make = host::shared_model_loader("/nonexistent/component.so");
    for (int i = 0; i < 2; ++i) {
        try {
            make();
            ADD_FAILURE() << "loaded";
        } catch (const host::LoadError& e) {
            EXPECT_NE(std::string(e.what()).find("/nonexistent/component.so"), std::string::npos) << e.what();
        }
    }
}
