// info, components, dump and describe.
#include <filesystem>
#include <fmt/format.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "ddk/runtime.hpp"
#include "host/views/json_view.hpp"

namespace ddhost {

void Settings::add_to(CLI::App* app) {
    app->add_option("--set", set, "set a variable: NAME=VALUE (integer, real, @empty, @null, else text)");
    app->add_option("--set-text", set_text, "set a variable to a text: NAME=VALUE");
}

void Settings::apply(host::DeviceModel& model) const {
    auto split = [](const std::string& arg, const char* option) {
        auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw host::UsageError(fmt::format("{} expects NAME=VALUE, got '{}'", option, arg));
        return std::pair{arg.substr(0, eq), arg.substr(eq + 1)};
    };
    for (const auto& a : set) {
        auto [name, value] = split(a, "--set");
        model.set_value(name, host::parse_value(value));
    }
    for (const auto& a : set_text) {
        auto [name, value] = split(a, "--set-text");
        model.set_value(name, ddk::Value(value));
    }
}

namespace {

void print_identity(host::DeviceModel& model, bool json) {
    auto& info = model.information();
    if (json) {
        host::Json out;
        out["component"] = host::component_json(info);
        out["counts"] = host::count_line(model.registry());
        std::cout << out.dump(2) << '\n';
        return;
    }
    auto man = info.ManufacturerIcon(), dev = info.DeviceIcon();
    std::cout << "Device:        " << info.DeviceName() << " (" << info.DeviceDescription() << ")\n"
              << "Manufacturer:  " << info.ManufacturerName() << '\n'
              << "Server:        " << std::filesystem::path(model.library().path()).filename().string() << " in "
              << info.ServerPath() << '\n'
              << "Version:       " << host::trim_blanks(info.GetLocalVersion()) << '\n'
              << "Icons:         manufacturer " << man.Width << 'x' << man.Height << 'x' << man.BitsPerPixel
              << ", device " << dev.Width << 'x' << dev.Height << 'x' << dev.BitsPerPixel << '\n'
              << "Help file:     " << (info.ExternalHelpFile().empty() ? "(none)" : info.ExternalHelpFile()) << '\n'
              << "Menu places:  ";
    // A place whose menu the component does not register (the status display, which a host supplies)
    // is shown as missing, not as if the name were a menu.
    for (int i = 1; i <= 12; ++i) {
        auto name = info.StdMenuEntry(i);
        if (name.empty()) continue;
        std::cout << ' ' << i << '=';
        if (model.registry().find(name, ddk::kMenu))
            std::cout << name;
        else
            std::cout << "(missing: no menu " << name << ')';
    }
    std::cout << "\nItems:         " << host::count_line(model.registry()) << '\n';
}

int list_components() {
    auto dir = ddk::rt::component_dir();
    auto records = ddk::rt::read_registrations(dir);
    if (records.empty()) std::cout << "no components registered in " << dir.string() << '\n';
    for (const auto& r : records) {
        auto field = [&](const char* k) {
            auto it = r.fields.find(k);
            return it == r.fields.end() ? std::string() : it->second;
        };
        std::cout << field("server") << ": " << field("identity.DeviceName") << " by "
                  << field("identity.ManufacturerName") << ", " << field("library") << '\n';
    }
    return 0;
}

// What a failed registration status means, in words.
std::string status_text(ddk::HResult hr) {
    if (hr == ddk::E_ACCESSDENIED) return "the folder cannot be created or written (access denied)";
    if (hr == ddk::E_INVALIDARG) return "the component gave an invalid argument";
    if (hr == ddk::E_FAIL) return "the registration record could not be written or removed";
    return fmt::format("the component reported error 0x{:08X}", static_cast<std::uint32_t>(hr));
}

int register_component(const Options& options, bool add) {
    auto model = host::load_model(options.component);
    auto dir = ddk::rt::component_dir().string();
    if (!add) {
        // Unregistering what is not registered changes nothing, and says so.
        bool registered = false;
        for (const auto& r : ddk::rt::read_registrations(ddk::rt::component_dir())) {
            auto it = r.fields.find("library");
            registered = registered || (it != r.fields.end() && it->second == model->library().path());
        }
        if (!registered) {
            std::cout << "nothing was registered for " << model->library().path() << " in " << dir << '\n';
            return 0;
        }
    }
    auto hr = add ? model->library().register_server() : model->library().unregister_server();
    if (hr != ddk::S_OK) {
        std::cerr << "ddhost: " << (add ? "registration" : "unregistration") << " failed in " << dir << ": "
                  << status_text(hr) << '\n';
        return 1;
    }
    std::cout << (add ? "registered " : "unregistered ") << model->library().path() << " in " << dir << '\n';
    return 0;
}

}  // namespace

void add_model_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto info_json = std::make_shared<bool>(false);
    auto* info = app.add_subcommand("info", "show the component's identity and item counts");
    info->add_flag("--json", *info_json, "print JSON");
    out.push_back({info, [&options, info_json] {
                       auto model = host::load_model(options.component);
                       print_identity(*model, *info_json);
                       return 0;
                   }});

    auto* components = app.add_subcommand("components", "register, unregister or list components");
    components->require_subcommand(1);
    auto* reg = components->add_subcommand("register", "register the component in the component directory");
    auto* unreg = components->add_subcommand("unregister", "remove the component's registration");
    auto* list = components->add_subcommand("list", "list registered components");
    out.push_back({reg, [&options] { return register_component(options, true); }});
    out.push_back({unreg, [&options] { return register_component(options, false); }});
    out.push_back({list, [] { return list_components(); }});

    auto dump_settings = std::make_shared<Settings>();
    auto* dump = app.add_subcommand("dump", "compute every item and print the model as JSON");
    dump->add_flag("--json")->description("print JSON (the only format)");
    dump_settings->add_to(dump);
    out.push_back({dump, [&options, dump_settings] {
                       auto model = host::load_model(options.component);
                       dump_settings->apply(*model);
                       std::cout << host::dump_json(*model).dump(2) << '\n';
                       return 0;
                   }});

    struct DescribeArgs {
        Settings settings;
        std::string kind, name;
    };
    auto args = std::make_shared<DescribeArgs>();
    auto* describe = app.add_subcommand("describe", "compute one item and print it as JSON");
    describe->add_option("KIND", args->kind, "variable, command, menu, method, relation, array or collection")
        ->required();
    describe->add_option("NAME", args->name, "item name")->required();
    describe->add_flag("--json")->description("print JSON (the only format)");
    args->settings.add_to(describe);
    out.push_back({describe, [&options, args] {
                       auto model = host::load_model(options.component);
                       args->settings.apply(*model);
                       std::cout << host::describe_json(*model, args->kind, args->name).dump(2) << '\n';
                       return 0;
                   }});
}

}  // namespace ddhost
