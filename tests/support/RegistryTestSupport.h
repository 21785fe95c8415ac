// Helpers for tests of the IOKit stand-in: editing the registry of a machine description, and
// reading names of registry entries.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOKitLib.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::testing {

inline std::string registryNameOfNode(const Value& node)
{
    const Value& name = node["IORegistryEntryName"];
    return name.isString() ? name.stringValue() : node["IOObjectClass"].stringValue();
}

// The node reached from the description's registry root through children of these names, or
// nullptr.
inline Value* registryNode(Value& description, std::initializer_list<std::string_view> names)
{
    Value* node = &description.mutableDictionary()["IORegistry"];
    for (std::string_view name : names) {
        Value* found = nullptr;
        for (Value& child : node->mutableDictionary()["IORegistryEntryChildren"].mutableArray()) {
            if (registryNameOfNode(child) == name) {
                found = &child;
                break;
            }
        }
        if (!found) return nullptr;
        node = found;
    }
    return node;
}

// Removes the child of that name from a node; answers the removed subtree (null when none).
inline Value removeRegistryChild(Value& node, std::string_view name)
{
    ValueArray& children = node.mutableDictionary()["IORegistryEntryChildren"].mutableArray();
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (registryNameOfNode(*it) == name) {
            Value removed = std::move(*it);
            children.erase(it);
            return removed;
        }
    }
    return {};
}

inline std::string entryName(io_registry_entry_t entry)
{
    io_name_t name = {};
    return IORegistryEntryGetName(entry, name) == KERN_SUCCESS ? std::string(name) : std::string();
}

// Takes every object from an iterator, answering their names; releases each object.
inline std::vector<std::string> drainNames(io_iterator_t iterator)
{
    std::vector<std::string> names;
    while (io_object_t object = IOIteratorNext(iterator)) {
        names.push_back(entryName(object));
        IOObjectRelease(object);
    }
    return names;
}

// The path of the NVMe disk's whole-disk media on the built-in machine, and of its ATA disk.
inline constexpr const char* kBuiltInNVMePath = "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/"
                                                "RP09@1D/IOPP/SSD0@0/AppleANS2NVMeController/IONVMeBlockStorageDevice@1/"
                                                "IOBlockStorageDriver/APPLE SSD AP0512N Media";
// The node under which the built-in machine's disks and Wi-Fi hang.
inline Value* builtInPCI(Value& description)
{
    return registryNode(description, {"MacBookPro16,1", "AppleACPIPlatformExpert", "PCI0", "AppleACPIPCI"});
}

}  // namespace kvn::testing
