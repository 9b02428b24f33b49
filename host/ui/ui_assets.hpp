// The browser application's files, compiled into the program (generated from host/ui/web/ and
// the chart library at build time). Served by exact name only (see UiFiles for the versioned folder).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace host {

struct UiAsset {
    std::string_view path;  // "/index.html", "/vendor/chart.js"
    std::string_view content_type;
    const unsigned char* data;
    std::size_t size;
};

const std::vector<UiAsset>& ui_assets();

}  // namespace host
