// The four entry points of the component library and its resource look-up. They forward to
// the component runtime and carry no device logic.
#include "component/data_model.hpp"
#include "component/identifiers.hpp"
#include "component/kernel_information.hpp"
#include "component/resources.hpp"
#include "ddk/abi.hpp"

namespace dd {
namespace {

// Built once on first use and shared by class-object lookup, registration and unregistration. It
// lists the two creatable classes with their names, identifiers and factories, plus five identity
// strings taken from identifiers.hpp.
const ddk::rt::ServerDescription& server() {
    static const ddk::rt::ServerDescription s{
        kLibraryName,
        LIBID_Component,
        {
            {"KernelInformation", CLSID_KernelInformation, "_KernelInformation", IID__KernelInformation,
             "IKernelInformation", ddk::IID_IKernelInformation, &KernelInformation::Create},
            {"DDDataModel", CLSID_DDDataModel, "_DDDataModel", IID__DDDataModel, "IDDDataModel",
             ddk::IID_IDDDataModel, &DDDataModel::Create},
        },
        {
            {"ServerName", kServerName},
            {"DeviceName", kDeviceName},
            {"DeviceDescription", kDeviceDescription},
            {"ManufacturerName", kManufacturerName},
            {"LocalVersion", kLocalVersion},
        },
    };
    return s;
}

}  // namespace
}  // namespace dd

// The runtime picks the factory from the server description by clsid.
DDK_EXPORT ddk::HResult DllGetClassObject(const ddk::Guid* clsid, const ddk::Guid* iid, void** out) {
    return ddk::rt::get_class_object(dd::server(), clsid, iid, out);
}

DDK_EXPORT ddk::HResult DllCanUnloadNow() { return ddk::rt::can_unload_now(); }

DDK_EXPORT ddk::HResult DllRegisterServer() {
    // Passes an address inside this library, in the same way ServerPath hands module_folder an
    // anchor address.
    return ddk::rt::register_server(dd::server(), reinterpret_cast<const void*>(&DllRegisterServer));
}

DDK_EXPORT ddk::HResult DllUnregisterServer() { return ddk::rt::unregister_server(dd::server()); }

DDK_EXPORT ddk::HResult DdkFindResource(const char* type, const char* name, const std::uint8_t** data,
                                        std::size_t* size) {
    // Looks type and name up in the static table built by resources().
    return ddk::rt::find_resource(dd::resources(), type, name, data, size);
}
