// ddhost: the command-line host. It parses arguments and prints; the work is in host/.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <iostream>

#include "ddk/runtime.hpp"
#include "host/json_view.hpp"
#include "host/model.hpp"

namespace {

constexpr int kUsageError = 2;

struct Settings {
    std::vector<std::string> set;
    std::vector<std::string> set_text;
};

void apply_settings(host::DeviceModel& model, const Settings& s) {
    auto split = [](const std::string& arg, const char* option) {
        auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw host::UsageError(fmt::format("{} expects NAME=VALUE, got '{}'", option, arg));
        return std::pair{arg.substr(0, eq), arg.substr(eq + 1)};
    };
    for (const auto& a : s.set) {
        auto [name, value] = split(a, "--set");
        model.set_value(name, host::parse_value(value));
    }
    for (const auto& a : s.set_text) {
        auto [name, value] = split(a, "--set-text");
        model.set_value(name, ddk::Value(value));
    }
}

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
              << "Server:        " << info.ServerName() << " in " << info.ServerPath() << '\n'
              << "Version:       " << info.GetLocalVersion() << '\n'
              << "Icons:         manufacturer " << man.Width << 'x' << man.Height << 'x' << man.BitsPerPixel
              << ", device " << dev.Width << 'x' << dev.Height << 'x' << dev.BitsPerPixel << '\n'
              << "Help file:     " << (info.ExternalHelpFile().empty() ? "(none)" : info.ExternalHelpFile()) << '\n'
              << "Menu places:  ";
    for (int i = 1; i <= 12; ++i) {
        auto name = info.StdMenuEntry(i);
        if (!name.empty()) std::cout << ' ' << i << '=' << name;
    }
    std::cout << "\nItems:         " << host::count_line(model.registry()) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ddhost: host for the Sondrix M / KTV 7x device description"};
    app.require_subcommand(1);
    std::string component;
    app.add_option("--component", component, "component library (default: beside ddhost, or $DDHOST_COMPONENT)");

    bool info_json = false;
    auto* info = app.add_subcommand("info", "show the component's identity and item counts");
    info->add_flag("--json", info_json, "print JSON");

    auto* components = app.add_subcommand("components", "register, unregister or list components");
    components->require_subcommand(1);
    auto* reg = components->add_subcommand("register", "register the component in the component directory");
    auto* unreg = components->add_subcommand("unregister", "remove the component's registration");
    auto* list = components->add_subcommand("list", "list registered components");

    Settings dump_settings;
    bool dump_json_flag = false;
    auto* dump = app.add_subcommand("dump", "compute every item and print the model as JSON");
    dump->add_flag("--json", dump_json_flag, "print JSON (the only format)");
    dump->add_option("--set", dump_settings.set, "set a variable: NAME=VALUE (integer, real, @empty, @null, text)");
    dump->add_option("--set-text", dump_settings.set_text, "set a variable to a text: NAME=VALUE");

    Settings describe_settings;
    bool describe_json_flag = false;
    std::string kind, name;
    auto* describe = app.add_subcommand("describe", "compute one item and print it as JSON");
    describe->add_option("KIND", kind, "variable, command, menu, method, relation, array or collection")->required();
    describe->add_option("NAME", name, "item name")->required();
    describe->add_flag("--json", describe_json_flag, "print JSON (the only format)");
    describe->add_option("--set", describe_settings.set, "set a variable: NAME=VALUE");
    describe->add_option("--set-text", describe_settings.set_text, "set a variable to a text: NAME=VALUE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }

    try {
        if (*list) {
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

        auto model = host::load_model(component);
        if (*reg || *unreg) {
            auto hr = *reg ? model->library().register_server() : model->library().unregister_server();
            if (hr != ddk::S_OK) {
                std::cerr << "ddhost: " << (*reg ? "registration" : "unregistration") << " failed in "
                          << ddk::rt::component_dir().string() << " (status " << hr << ")\n";
                return 1;
            }
            std::cout << (*reg ? "registered " : "unregistered ") << model->library().path() << " in "
                      << ddk::rt::component_dir().string() << '\n';
            return 0;
        }
        if (*info) {
            print_identity(*model, info_json);
            return 0;
        }
        if (*dump) {
            apply_settings(*model, dump_settings);
            std::cout << host::dump_json(*model).dump(2) << '\n';
            return 0;
        }
        if (*describe) {
            apply_settings(*model, describe_settings);
            std::cout << host::describe_json(*model, kind, name).dump(2) << '\n';
            return 0;
        }
    } catch (const host::LoadError& e) {
        std::cerr << "ddhost: " << e.what() << '\n';
        return kUsageError;
    } catch (const host::UsageError& e) {
        std::cerr << "ddhost: " << e.what() << '\n';
        return kUsageError;
    } catch (const std::exception& e) {
        std::cerr << "ddhost: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
