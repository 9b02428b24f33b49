/*
 * Builds the component's resource table: two icons, a maker string, the two default interface ids,
 * a type library text and a version record. It also decodes the icon format back into pictures.
 * All table entries point into storage that lives for the whole program, so find_resource can hand
 * out raw pointers. The decoder reads the directory's image offset, then takes the width, halved
 * height and bit depth from the image header and flips the bottom-up rows.
 */
#include "component/resources.hpp"

#include <string>
#include <string_view>

#include "component/icons.hpp"
#include "component/identifiers.hpp"

namespace dd {

namespace {

// 32-bit little-endian length 16, then the 16 bytes of the identifier.
constexpr std::array<std::uint8_t, 20> iid_resource(const ddk::Guid& g) {
    // Bytes 0 to 3 hold the length 16 in little-endian order; the loop fills bytes 4 to 19 with
    // the identifier's bytes as stored.
    std::array<std::uint8_t, 20> r{16, 0, 0, 0};
    for (std::size_t i = 0; i < 16; ++i) r[4 + i] = g.bytes[i];
    return r;
}

// Computed at compile time, so the resource data is static and needs no start-up work.
constexpr auto kDataModelIid = iid_resource(IID__DDDataModel);
constexpr auto kKernelInformationIid = iid_resource(IID__KernelInformation);

constexpr std::string_view kMakerString = "QUORVEL";

// The version record: numeric versions, then the string entries, one "key=value" per line.
constexpr std::string_view kVersion =
    "FILEVERSION=1.4.188.39\n"
    "PRODUCTVERSION=1.4.0.188\n"
    "CompanyName=Quorvel\n"
    "ProductName=Sondrix M / KTV 7x / V4.xx\n"
    "FileVersion=1.04.0188\n"
    "ProductVersion=1.4.188.39\n"
    "InternalName=QPK5A_3C_0401\n"
    "OriginalFilename=QPK5A_3C_0401.dll\n"
    "OLESelfRegister=\n";

// The type library: the library, its two classes and their default interfaces.
std::string type_library() {
    // Each class becomes one line: its name and class id, its default interface with a leading
    // underscore and that id, then the implemented interface and its id.
    auto coclass = [](const char* name, const ddk::Guid& clsid, const ddk::Guid& default_iid, const char* iface,
                      const ddk::Guid& iface_iid) {
        return std::string("coclass ") + name + ' ' + clsid.str() + " default _" + name + ' ' + default_iid.str() +
               " implements " + iface + ' ' + iface_iid.str() + '\n';
    };
    // The library line comes first, followed by one coclass line per class.
    return std::string("library ") + kLibraryName + ' ' + LIBID_Component.str() + '\n' +
           coclass("KernelInformation", CLSID_KernelInformation, IID__KernelInformation, "IKernelInformation",
                   ddk::IID_IKernelInformation) +
           coclass("DDDataModel", CLSID_DDDataModel, IID__DDDataModel, "IDDDataModel", ddk::IID_IDDDataModel);
}

// Reinterprets the characters in place with no copy, so the string must outlive every use of the
// pointer.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::span<const ddk::rt::Resource> resources() {
    using namespace ddk::abi;
    // Kept static because the table stores a pointer into this string's buffer, which must stay
    // valid after resources() returns.
    static const std::string kTypeLib = type_library();
    // Built once; the span returned below refers to this static array.
    static const ddk::rt::Resource table[] = {
        {kResIconGroup, kManufacturerIconId, icons::kManufacturerIcon.data(), icons::kManufacturerIcon.size()},
        {kResIconGroup, kDeviceIconId, icons::kDeviceIcon.data(), icons::kDeviceIcon.size()},
        {kResString, kMakerStringId, bytes(kMakerString), kMakerString.size()},
        {kResCustom, kDataModelIidId, kDataModelIid.data(), kDataModelIid.size()},
        {kResCustom, kKernelInformationIidId, kKernelInformationIid.data(), kKernelInformationIid.size()},
        {kResTypeLib, kTypeLibId, bytes(kTypeLib), kTypeLib.size()},
        {kResVersion, kVersionId, bytes(kVersion), kVersion.size()},
    };
    return table;
}

ddk::Picture icons::decode(std::span<const std::uint8_t> f) {
    auto u16 = [&](std::size_t at) { return std::uint32_t(f[at]) | std::uint32_t(f[at + 1]) << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    ddk::Picture p;
    // Reads the image offset stored in the single directory entry: 6 directory bytes plus 12 bytes
    // into the entry give offset 18. For the files made in icons.hpp this is 22.
    const std::size_t header = u32(18);
    p.Width = static_cast<std::int32_t>(u32(header + 4));
    // The header height covers the image and its mask, so it is halved. Example: 64 in the header
    // gives a 32-row picture.
    p.Height = static_cast<std::int32_t>(u32(header + 8) / 2);
    p.BitsPerPixel = static_cast<std::int32_t>(u16(header + 14));
    // Rows carry no padding; for widths 32 and 48 the rows are 96 and 144 bytes, already multiples
    // of 4. Pixels start 40 bytes after the header, at 62 here.
    const std::size_t row = std::size_t(p.Width) * 3, pixels = header + 40;
    p.Pixels.resize(row * std::size_t(p.Height));
    for (std::int32_t y = 0; y < p.Height; ++y) {
        // Stored rows run bottom-up, so output row y takes stored row Height-1-y. For a 32-row
        // icon, y=0 reads from 62 + 31*96.
        const std::size_t src = pixels + std::size_t(p.Height - 1 - y) * row;
        std::copy(f.begin() + std::ptrdiff_t(src), f.begin() + std::ptrdiff_t(src + row),
                  p.Pixels.begin() + std::ptrdiff_t(std::size_t(y) * row));
    }
    return p;
}

}  // namespace dd
