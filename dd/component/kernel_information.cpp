/*
 * Answers the host's questions about the component: its identity strings, install folder,
 * pictures, help file and standard menu places. The strings come straight from identifiers.hpp.
 * Each icon is read from the resource table and decoded on every call, and the standard menu
 * places come from a fixed id-to-name switch.
 */
#include "component/kernel_information.hpp"

#include "component/icons.hpp"
#include "component/identifiers.hpp"
#include "component/resources.hpp"

namespace dd {

namespace {

// The component has no help file of its own.
constexpr const char* kHelpFileName = "";

// Looks the icon bytes up in resources() under the icon group type and turns them into a picture
// with top-down rows.
ddk::Picture icon(const char* id) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ddk::rt::find_resource(resources(), ddk::abi::kResIconGroup, id, &data, &size);
    return icons::decode({data, size});
}

}  // namespace

// QueryInterface takes the caller's reference on success, and Release drops the one held here.
ddk::HResult KernelInformation::Create(const ddk::Guid& iid, void** out) {
    auto* obj = new KernelInformation();
    ddk::HResult hr = obj->QueryInterface(iid, out);
    obj->Release();
    return hr;
}

ddk::HResult KernelInformation::QueryInterface(const ddk::Guid& iid, void** out) {
    if (!out) return ddk::E_POINTER;
    if (iid == ddk::IID_IUnknown || iid == ddk::IID_IKernelInformation || iid == IID__KernelInformation) {
        AddRef();
        *out = static_cast<ddk::IKernelInformation*>(this);
        return ddk::S_OK;
    }
    *out = nullptr;
    return ddk::E_NOINTERFACE;
}

std::string KernelInformation::ServerName() { return kServerName; }

std::string KernelInformation::ServerPath() {
    // Only the address of this static matters: it lies inside the library, so module_folder can
    // tell which module's folder to return.
    static const int anchor = 0;
    return ddk::rt::module_folder(&anchor);
}

std::string KernelInformation::DeviceName() { return kDeviceName; }
std::string KernelInformation::DeviceDescription() { return kDeviceDescription; }
std::string KernelInformation::ManufacturerName() { return kManufacturerName; }
std::string KernelInformation::GetLocalVersion() { return kLocalVersion; }
ddk::Picture KernelInformation::ManufacturerIcon() { return icon(kManufacturerIconId); }
ddk::Picture KernelInformation::DeviceIcon() { return icon(kDeviceIconId); }

// Returns an empty string when kHelpFileName is empty. Otherwise it joins ServerPath and the name
// with a backslash.
std::string KernelInformation::ExternalHelpFile() {
    std::string name = kHelpFileName;
    if (name.empty()) return {};
    return ServerPath() + "\\" + name;
}

std::string KernelInformation::StdMenuEntry(std::int32_t menu_id) {
    // Ids 4 and 5 share one menu name. Any id not listed, such as 7 through 10 or 0, yields an
    // empty string.
    switch (menu_id) {
        case 1: return "UploadMenuDTM";
        case 2: return "menu_Print_Offline";
        case 3: return "menu_Print_Online";
        case 4:
        case 5: return "menuObserveTrend";
        case 6: return "__QPK__status_display";
        case 11: return "menu_Simulation";
        case 12: return "__QPK__connection_menu";
        default: return {};
    }
}

// No extended menu entries are offered, so every index yields an empty string.
std::string KernelInformation::ExtMenuEntry(std::int32_t) { return {}; }

// Leaves all three output strings untouched.
void KernelInformation::GetExtMenuDescription(std::int32_t, std::string&, std::string&, std::string&) {}

}  // namespace dd
