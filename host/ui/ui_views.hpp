// The browser API's JSON views: what a request is answered with, built from the state under the
// locks its route took (see the route table in ui_api.cpp). A view that reads the device reads it
// through the session; none takes a lock.
#pragma once

#include <string>
#include <vector>

#include "host/ui/ui_state.hpp"
#include "host/workflows/lin_table.hpp"

namespace host {

std::string ui_utc_now();
// A job as the page follows it.
Json view_job(const UiJob& job);
// A table's points as [level, volume] pairs.
Json view_points(const std::vector<LinPoint>& table);
// The device icon as a BMP file; empty when the component has none.
std::string view_icon_bmp(const ddk::Picture& picture);
// The data set loaded (null for none). Under the data set's lock.
Json view_dataset(const UiApi::State& ui);
// The component, the device's identity and the data set. Under the data set's lock.
Json view_identity(UiApi::State& ui, const std::string& lang);
// The device status read now, and the tag. Under the device's lock.
Json view_status(UiApi::State& ui, const std::string& lang);
// The menus below `name`, menus only, with their labels.
Json view_outline(DeviceModel& model, const std::string& name, const std::string& lang, std::vector<std::string>& open);
// A menu with its entries (`depth` levels, 0 for all) and the values of the variables it
// shows, read from the device now (online) or taken from the data set.
Json view_menu(UiApi::State& ui, const std::string& name, bool use_offline, int depth, bool all, const std::string& lang);
// A variable with what its editor needs.
Json view_variable(UiApi::State& ui, const std::string& name, bool use_offline, const std::string& lang);
// A sample of the trend, read now.
Json view_trend(UiApi::State& ui, const std::string& lang);
// The methods for the user that no menu offers, with their labels.
Json view_methods(UiApi::State& ui, const std::string& lang);
// The printable report of the device (online, under both locks) or of the data set.
Json view_report(UiApi::State& ui, bool use_offline, const std::string& lang);
// Differences between two sides, and what a download would do.

}  // namespace host
