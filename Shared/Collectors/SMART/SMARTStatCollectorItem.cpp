#include "Shared/Collectors/SMART/SMARTStatCollectorItem.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/StringNumbers.h"
#include "Platform/Foundation/Utf8.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

using namespace kvn;

namespace {

constexpr double kStatusInterval = 14400;  // the overall status is read at most every 4 hours
constexpr std::int64_t kLowestTemperature = 1;
constexpr std::int64_t kHighestTemperature = 150;

// IDENTIFY DEVICE layout (byte offsets).
constexpr std::size_t kSerialEnd = 40;
constexpr std::size_t kFirmwareStart = 46;  // words 23 to 26
constexpr std::size_t kModelStart = 54;     // words 27 to 46
constexpr std::size_t kModelEnd = 94;
constexpr std::size_t kCommandSetByte = 164;  // word 82: bit 0 = SMART feature set supported

void swapBytes(std::uint8_t* bytes, std::size_t wordCount)
{
    for (std::size_t i = 0; i < wordCount; ++i) std::swap(bytes[2 * i], bytes[2 * i + 1]);
}

// The NUL-terminated text at `start`, or nullopt when it is not UTF-8.
std::optional<std::string> utf8At(const std::uint8_t* buffer, std::size_t start, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(buffer + start);
    std::string_view view(text, strnlen(text, size - start));
    if (!isValidUtf8(view)) return std::nullopt;
    return std::string(view);
}

std::string trimmed(const std::string& text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

IOATASmartAttribute entryAt(const std::uint8_t* page, std::size_t index)
{
    IOATASmartAttribute entry;
    std::memcpy(&entry, page + kSMARTAttributeOffset + kSMARTEntrySize * index, sizeof entry);
    return entry;
}

bool isKeptByDefault(std::int32_t attributeID)
{
    return attributeID == 190 || attributeID == 2 || attributeID == 194;
}

}  // namespace

SMARTStatCollectorItem::SMARTStatCollectorItem()
{
    loadStorageAtIndex(0);
}

SMARTStatCollectorItem::~SMARTStatCollectorItem()
{
    destroyPlugin();
    releaseObject();
}

void SMARTStatCollectorItem::setObject(io_service_t service)
{
    if (service) IOObjectRetain(service);
    releaseObject();
    _obj = service;
}

void SMARTStatCollectorItem::releaseObject()
{
    if (_obj) IOObjectRelease(_obj);
    _obj = 0;
}

void SMARTStatCollectorItem::createPlugin()
{
    if (!_obj || _cfPlugInInterface) return;
    const IOUUID& type = _nvme ? kIONVMeSMARTUserClientTypeID : kIOATASMARTUserClientTypeID;
    const IOUUID& interfaceID = _nvme ? kIONVMeSMARTInterfaceID : kIOATASMARTInterfaceID;
    IOCFPlugInInterface* plugIn = nullptr;
    std::int32_t score = 0;
    if (IOCreatePlugInInterfaceForService(_obj, type, kIOCFPlugInInterfaceID, &plugIn, &score) != kIOReturnSuccess
        || !plugIn) {
        return;
    }
    void* found = nullptr;
    if (plugIn->QueryInterface(interfaceID, &found) != S_OK || !found) {
        IODestroyPlugInInterface(plugIn);
        _cfPlugInInterface = nullptr;
        _smartInterface = nullptr;
        _smartIfNVMe = nullptr;
        return;
    }
    _cfPlugInInterface = plugIn;
    if (_nvme) {
        _smartIfNVMe = static_cast<IONVMeSMARTInterface*>(found);
    } else {
        _smartInterface = static_cast<IOATASMARTInterface*>(found);
        enableSMARTCommands();
    }
}

void SMARTStatCollectorItem::destroyPlugin()
{
    if (_smartInterface) _smartInterface->Release();
    if (_smartIfNVMe) _smartIfNVMe->Release();
    if (_cfPlugInInterface) IODestroyPlugInInterface(_cfPlugInInterface);
    _smartInterface = nullptr;
    _smartIfNVMe = nullptr;
    _cfPlugInInterface = nullptr;
}

bool SMARTStatCollectorItem::enableSMARTCommands()
{
    if (!_smartInterface) return false;
    if (_smartInterface->SMARTEnableDisableOperations(true) != kIOReturnSuccess) return false;
    return _smartInterface->SMARTEnableDisableAutosave(true) == kIOReturnSuccess;
}

void SMARTStatCollectorItem::disableSMART()
{
    if (!_smartInterface) return;
    _smartInterface->SMARTEnableDisableAutosave(false);
    _smartInterface->SMARTEnableDisableOperations(false);
}

void SMARTStatCollectorItem::loadDeviceInfo()
{
    if (!_smartInterface) return;
    std::uint8_t buffer[kSMARTPageSize] = {};
    std::uint32_t size = 0;
    if (_smartInterface->GetATAIdentifyData(buffer, sizeof buffer, &size) != kIOReturnSuccess) return;
    buffer[kModelEnd] = 0;
    buffer[kSerialEnd] = 0;
    swapBytes(buffer + kModelStart, 20);
    if (!(buffer[kCommandSetByte] & 1)) return;
    if (std::optional<std::string> model = utf8At(buffer, kModelStart, sizeof buffer)) _model = trimmed(*model);
    buffer[kModelStart] = 0;
    swapBytes(buffer + kFirmwareStart, 4);
    if (std::optional<std::string> firmware = utf8At(buffer, kFirmwareStart, sizeof buffer)) _firmware = *firmware;
}

bool SMARTStatCollectorItem::update(double sampleID)
{
    if (_nvme) {
        if (!_smartIfNVMe) return true;
        NVMeSMARTData log = {};
        if (_smartIfNVMe->SMARTReadData(&log) == kIOReturnSuccess) {
            _nvmeTemperature = std::int64_t{log.bytes[1] | log.bytes[2] << 8} - 273;
            _nvmeLifetimePercentage = log.bytes[5];
        }
        return true;
    }
    if (!_smartInterface) return true;
    return updateATA(sampleID);
}

bool SMARTStatCollectorItem::updateATA(double sampleID)
{
    const double now = dispatch::monotonicNow();
    if (!_lastStatusUpdate || now > *_lastStatusUpdate + kStatusInterval) {
        _lastStatusUpdate = now;  // a failed read waits as long as a good one
        bool exceeded = false;
        if (_smartInterface->SMARTReturnStatus(&exceeded) == kIOReturnSuccess) _overallStatus = exceeded;
    }

    ATASMARTData data = {};
    if (_loadedThresholds) {
        // Every page is checked: a bad one keeps the values of the last good one.
        if (_smartInterface->SMARTReadData(&data) != kIOReturnSuccess) return false;
        if (_smartInterface->SMARTValidateReadData(&data) != kIOReturnSuccess) return false;
        for (std::size_t i = 0; i < kSMARTAttributeCount; ++i) {
            IOATASmartAttribute entry = entryAt(data.bytes, i);
            if (auto attribute = existingAttributeWithID(entry.attributeId)) attribute->updateWithAttribute(entry, sampleID);
        }
        return true;
    }

    // The first read fixes the attribute set; when it fails the disk never gets attributes.
    _loadedThresholds = true;
    ATASMARTDataThresholds thresholds = {};
    if (_smartInterface->SMARTReadData(&data) != kIOReturnSuccess) return false;
    if (_smartInterface->SMARTValidateReadData(&data) != kIOReturnSuccess) return false;
    if (_smartInterface->SMARTReadDataThresholds(&thresholds) != kIOReturnSuccess) return false;
    if (_smartInterface->SMARTValidateReadData(&thresholds) != kIOReturnSuccess) return false;
    for (std::size_t i = 0; i < kSMARTAttributeCount; ++i) {
        IOATASmartAttribute entry = entryAt(data.bytes, i);
        if (entry.attributeId == 0) continue;
        const std::uint8_t threshold = thresholds.bytes[kSMARTAttributeOffset + kSMARTEntrySize * i + 1];
        if (!_loadAllAttributes && !isKeptByDefault(entry.attributeId)) continue;
        auto attribute = attributeWithID(entry.attributeId);
        attribute->setThreshold(threshold);
        attribute->updateWithAttribute(entry, sampleID);
    }
    return true;
}

std::shared_ptr<SMARTStatCollectorAttribute> SMARTStatCollectorItem::existingAttributeWithID(std::int32_t attributeID) const
{
    if (attributeID == 0) return nullptr;
    auto found = _attributes.find(std::to_string(attributeID));
    return found == _attributes.end() ? nullptr : found->second;
}

std::shared_ptr<SMARTStatCollectorAttribute> SMARTStatCollectorItem::attributeWithID(std::int32_t attributeID)
{
    if (attributeID == 0) return nullptr;
    auto& attribute = _attributes[std::to_string(attributeID)];
    if (!attribute) attribute = std::make_shared<SMARTStatCollectorAttribute>(attributeID);
    return attribute;
}

std::optional<std::string> SMARTStatCollectorItem::temperature() const
{
    std::int64_t degrees = 0;
    if (_nvme) {
        degrees = _nvmeTemperature;
    } else {
        std::optional<std::string> text;
        for (std::int32_t id : {194, 190}) {
            auto attribute = existingAttributeWithID(id);
            if (attribute && attribute->value() && stringIntegerValue(*attribute->value()) != 128) {
                text = attribute->value();
                break;
            }
        }
        if (!text) return std::nullopt;
        degrees = stringIntegerValue(*text);
        if (degrees >= kLowestTemperature && degrees <= kHighestTemperature) return text;
        return std::nullopt;
    }
    if (degrees < kLowestTemperature || degrees > kHighestTemperature) return std::nullopt;
    return std::to_string(degrees);
}

Value SMARTStatCollectorItem::xmlSamplesFromAttributes(const Value& attributes) const
{
    const statsample* newest = const_cast<SMARTStatCollectorItem*>(this)->storageForType(0);
    const double sampleID = newest ? sampleIndex(0).sampleID : 0;
    if (!(sampleID > attributes["sampleKey"].doubleValue())) return {};
    Value answer = Value::dictionary({{"key", key()}});
    if (_bsd) answer.set("bsd", *_bsd);
    answer.set("status", _overallStatus ? "1" : "0");
    answer.set("uuid", key());
    return answer;
}

std::string SMARTStatCollectorItem::description() const
{
    return "bsd = " + _bsd.value_or("(null)") + ", serial = " + _serial.value_or("(null)")
        + ", model = " + _model.value_or("(null)") + ", key = " + key();
}

void SwapASCIIString3(std::uint16_t* words, std::uint16_t byteCount)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(words);
    swapBytes(bytes, static_cast<std::uint16_t>(byteCount / 2));
}

void swap2(std::uint16_t* word)
{
    swapBytes(reinterpret_cast<std::uint8_t*>(word), 1);
}
