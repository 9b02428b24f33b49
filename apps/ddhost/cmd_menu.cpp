// menu: the device's menu trees with labels, values and units.
#include <iostream>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/menu_view.hpp"
#include "host/workflows.hpp"

namespace ddhost {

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
    out.push_back({menu, [&options, args] {
                       auto model = host::load_model(options.component);
                       if (!args->dataset.empty()) {
                           const auto data = host::load_dataset(args->dataset);
                           host::check_dataset_for_model(*model, data);
                           host::apply_dataset(*model, data);
                       }
                       args->settings.apply(*model);
                       std::string name = args->name;
                       if (name.empty()) name = args->offline ? "offline_root_menu" : "root_menu";
                       auto tree = host::build_menu_tree(*model, name, args->view);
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
