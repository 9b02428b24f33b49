// menu: the device's menu trees with labels, values and units.
#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/views/menu_view.hpp"
#include "host/workflows/workflows.hpp"

namespace ddhost {

namespace {

void menu_variables(const host::MenuNode& node, std::vector<std::string>& names) {
    for (const auto& c : node.children) {
        if (c.kind == "variable" && c.valid && std::find(names.begin(), names.end(), c.name) == names.end())
            names.push_back(c.name);
        menu_variables(c, names);
    }
}

// Whether the command line names a device (--device, --address or --tag): the menu is then the
// device's, with the values read from it.
bool names_a_device(CLI::App& app) {
    for (const char* name : {"--device", "--address", "--tag"})
        if (const auto* o = app.get_option_no_throw(name); o && o->count() > 0) return true;
    return false;
}

}  // namespace

void add_menu_commands(CLI::App& app, const Options& options, Subcommands& out) {
    struct MenuArgs {
        Settings settings;
        std::string name;
        bool offline = false;
        bool json = false;
        host::MenuViewOptions view;
        std::string dataset;
    };
    auto args = std::make_shared<MenuArgs>();
    auto* menu = app.add_subcommand("menu", "show a menu tree with labels, values and units");
    menu->add_option("NAME", args->name, "the menu (default: root_menu, or offline_root_menu with --offline)");
    menu->add_flag("--offline", args->offline, "start from the offline tree");
    menu->add_option("--depth", args->view.depth, "levels of entries to show (default: all)")
        ->check(CLI::Range(1, 1000));
    menu->add_option("--lang", args->view.language,
                     "language of labels and texts: en, de, fr, es, it, nl, kt (default en; texts without it "
                     "are shown in English)");
    menu->add_flag("--all", args->view.all, "also show variables and methods that do not apply now, marked n/a");
    menu->add_flag("--json", args->json, "print the tree as JSON");
    menu->add_option("--dataset", args->dataset, "show the values of this data set (from ddhost upload)")->check(file_name());
    args->settings.add_to(menu);
    out.push_back({menu, [&app, &options, args] {
                       const bool live = names_a_device(app);
                       if (live && (!args->dataset.empty() || args->offline || !args->settings.set.empty() ||
                                    !args->settings.set_text.empty()))
                           throw host::UsageError(
                               "menu: --device shows the values read from the device; --dataset, --offline and --set "
                               "show others: give one of them");
                       auto model = host::load_model(options.component);
                       if (!args->dataset.empty()) {
                           const auto data = host::load_dataset(args->dataset);
                           host::check_dataset_for_model(*model, data);
                           host::apply_dataset(*model, data);
                       }
                       args->settings.apply(*model);
                       std::string name = args->name;
                       if (name.empty()) name = args->offline ? "offline_root_menu" : "root_menu";
                       host::MenuNode tree;
                       if (live) {
                           if (!model->registry().find(name, ddk::kMenu))
                               throw host::UsageError("no menu named '" + name + "'");
                           // What the menus consult is read first, then every variable they show, and
                           // the tree is computed again with the device's values.
                           auto session = open_session(*model, options);
                           host::CommandIndex index(*model);
                           host::settle(*model, session.get(), &index, name,
                                        [&] { tree = host::build_menu_tree(*model, name, args->view); });
                           std::vector<std::string> names;
                           menu_variables(tree, names);
                           host::read_for_display(*model, session.get(), index, names);
                           session->close();
                       }
                       tree = host::build_menu_tree(*model, name, args->view);
                       if (args->json)
                           std::cout << host::menu_tree_json(tree).dump(2, ' ', false, host::Json::error_handler_t::replace) << '\n';
                       else
                           std::cout << host::render_menu_tree(tree);
                       // References that led nowhere while the menus were computed.
                       for (const auto& line : model->diagnostics().lines()) std::cerr << "diagnostic: " << line << '\n';
                       return 0;
                   }});
}

}  // namespace ddhost
