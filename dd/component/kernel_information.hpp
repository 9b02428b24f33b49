// `KernelInformation`: who the component is, with its pictures and standard menu places.
#pragma once

#include "ddk/interfaces.hpp"
#include "ddk/runtime.hpp"

namespace dd {

// Stateless: every answer is built from constants and the resource table. AddRef and Release come
// from the RefCounted base.
class KernelInformation final : public ddk::rt::RefCounted<ddk::IKernelInformation> {
public:
    // Factory listed in the server description in entry.cpp.
    static ddk::HResult Create(const ddk::Guid& iid, void** out);

    // Accepts IUnknown, IKernelInformation and the private default interface id.
    ddk::HResult QueryInterface(const ddk::Guid& iid, void** out) override;

    std::string ServerName() override;
    std::string ServerPath() override;
    std::string DeviceName() override;
    std::string DeviceDescription() override;
    std::string ManufacturerName() override;
    std::string GetLocalVersion() override;
    // Both icon methods decode a new picture from the resource bytes on each call.
    ddk::Picture ManufacturerIcon() override;
    ddk::Picture DeviceIcon() override;
    std::string ExternalHelpFile() override;
    // Maps a host menu id to an item name; unknown ids give an empty string.
    std::string StdMenuEntry(std::int32_t MenuId) override;
    std::string ExtMenuEntry(std::int32_t Index) override;
    void GetExtMenuDescription(std::int32_t Index, std::string& ApplicationID, std::string& Name,
                               std::string& Description) override;
};

}  // namespace dd
