// The resources the component file carries besides its code.
#pragma once

#include <span>

#include "ddk/runtime.hpp"

namespace dd {

std::span<const ddk::rt::Resource> resources();

// Resource names.
inline constexpr const char* kManufacturerIconId = "100";
inline constexpr const char* kDeviceIconId = "101";
inline constexpr const char* kMakerStringId = "1000";
inline constexpr const char* kDataModelIidId = "_IID_DDDATAMODEL";
inline constexpr const char* kKernelInformationIidId = "_IID_KERNELINFORMATION";
inline constexpr const char* kTypeLibId = "1";
inline constexpr const char* kVersionId = "1";

}  // namespace dd
