/*
 * Drives one disk through the SMART user-client plug-ins: the item retains its registry service,
 * opens an ATA or NVMe SMART interface on it, reads the ATA identity data for model and firmware,
 * and reads health data on each update. The interface is picked by nvme_, so setNvme and setObject
 * must come before createPlugin, which does nothing without a service. For ATA, the first update
 * fixes which attributes are kept, and later updates only refresh those attributes. temperature()
 * and the payload builder read what the updates left behind.
 */
#include "Shared/Collectors/SMART/SMARTStatCollectorItem.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/StringNumbers.h"
#include "Platform/Foundation/Utf8.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace kvn {


namespace {

// 4 hours is 14400 s.
constexpr double kStatusInterval = 14400;  // the overall status is read at most every 4 hours
// Bounds, inclusive, of a temperature that temperature() accepts.
constexpr std::int64_t kLowestTemperature = 1;
constexpr std::int64_t kHighestTemperature = 150;

// IDENTIFY DEVICE layout (byte offsets).
constexpr std::size_t kSerialEnd = 40;
constexpr std::size_t kFirmwareStart = 46;  // words 23 to 26
constexpr std::size_t kModelStart = 54;     // words 27 to 46
constexpr std::size_t kModelEnd = 94;
constexpr std::size_t kCommandSetByte = 164;  // word 82: bit 0 = SMART feature set supported

// Swaps the two bytes of each 16-bit word, because ATA text keeps each pair of characters
// reversed: "aBcD" becomes "BaDc".
void swapBytes(std::uint8_t* bytes, std::size_t wordCount)
{
    for (std::size_t i = 0; i < wordCount; ++i) std::swap(bytes[2 * i], bytes[2 * i + 1]);
}

// The NUL-terminated text at `start`, or nullopt when it is not UTF-8.
std::optional<std::string> utf8At(const std::uint8_t* buffer, std::size_t start, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(buffer + start);
    // The length is capped at size - start, so the text never runs past the buffer even when no
    // NUL is found; start must be below size.
    std::string_view view(text, strnlen(text, size - start));
    if (!isValidUtf8(view)) return std::nullopt;
    return std::string(view);
}

// Text made only of whitespace trims to an empty string.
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
    // Entries sit kSMARTEntrySize bytes apart after kSMARTAttributeOffset; memcpy copies out entry
    // 2 from offset + 2 * size whatever its alignment.
    std::memcpy(&entry, page + kSMARTAttributeOffset + kSMARTEntrySize * index, sizeof entry);
    return entry;
}

bool isKeptByDefault(std::int32_t attributeID)
{
    // The set kept when loadAllAttributes_ is off; 194 and 190 are the ones temperature() reads.
    return attributeID == 190 || attributeID == 2 || attributeID == 194;
}

}  // namespace

SMARTStatCollectorItem::SMARTStatCollectorItem()
{
    // Storage 0 is the one updateSampleID and xmlSamplesFromAttributes use.
    loadStorageAtIndex(0);
}

SMARTStatCollectorItem::~SMARTStatCollectorItem()
{
    // The plug-in is torn down before the service it was opened on is released.
    destroyPlugin();
    releaseObject();
}

void SMARTStatCollectorItem::setObject(io_service_t service)
{
    // Retaining before releasing keeps the count above zero when the same service is set again.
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
    // A second call while a plug-in is open does nothing; call destroyPlugin first to reopen.
    if (!_obj || cfPlugInInterface_) return;
    const IOUUID& type = nvme_ ? kIONVMeSMARTUserClientTypeID : kIOATASMARTUserClientTypeID;
    const IOUUID& interfaceID = nvme_ ? kIONVMeSMARTInterfaceID : kIOATASMARTInterfaceID;
    IOCFPlugInInterface* plugIn = nullptr;
    std::int32_t score = 0;
    if (IOCreatePlugInInterfaceForService(_obj, type, kIOCFPlugInInterfaceID, &plugIn, &score) != kIOReturnSuccess
        || !plugIn) {
        return;
    }
    void* found = nullptr;
    // On failure the plug-in is destroyed and every pointer cleared, so isSupported() stays false.
    if (plugIn->QueryInterface(interfaceID, &found) != S_OK || !found) {
        IODestroyPlugInInterface(plugIn);
        cfPlugInInterface_ = nullptr;
        smartInterface_ = nullptr;
        smartIfNVMe_ = nullptr;
        return;
    }
    cfPlugInInterface_ = plugIn;
    if (nvme_) {
        smartIfNVMe_ = static_cast<IONVMeSMARTInterface*>(found);
    } else {
        smartInterface_ = static_cast<IOATASMARTInterface*>(found);
        // SMART is enabled as the ATA interface opens; the result is not checked.
        enableSMARTCommands();
    }
}

void SMARTStatCollectorItem::destroyPlugin()
{
    if (smartInterface_) smartInterface_->Release();
    if (smartIfNVMe_) smartIfNVMe_->Release();
    if (cfPlugInInterface_) IODestroyPlugInInterface(cfPlugInInterface_);
    smartInterface_ = nullptr;
    smartIfNVMe_ = nullptr;
    // All pointers are cleared, so a second call releases nothing twice.
    cfPlugInInterface_ = nullptr;
}

bool SMARTStatCollectorItem::enableSMARTCommands()
{
    if (!smartInterface_) return false;
    // Autosave is tried only once operations were enabled.
    if (smartInterface_->SMARTEnableDisableOperations(true) != kIOReturnSuccess) return false;
    return smartInterface_->SMARTEnableDisableAutosave(true) == kIOReturnSuccess;
}

void SMARTStatCollectorItem::disableSMART()
{
    if (!smartInterface_) return;
    // Disables in the reverse order of enableSMARTCommands.
    smartInterface_->SMARTEnableDisableAutosave(false);
    smartInterface_->SMARTEnableDisableOperations(false);
}

void SMARTStatCollectorItem::loadDeviceInfo()
{
    if (!smartInterface_) return;
    std::uint8_t buffer[kSMARTPageSize] = {};
    std::uint32_t size = 0;
    if (smartInterface_->GetATAIdentifyData(buffer, sizeof buffer, &size) != kIOReturnSuccess) return;
    // These NULs end the model text at byte 93 and cut the text before byte 40, so no read runs
    // into the next field.
    buffer[kModelEnd] = 0;
    buffer[kSerialEnd] = 0;
    swapBytes(buffer + kModelStart, 20);
    // A drive without the SMART bit keeps its earlier model and firmware; byte 164 lies outside
    // the swapped range, so the check reads it as delivered.
    if (!(buffer[kCommandSetByte] & 1)) return;
    if (std::optional<std::string> model = utf8At(buffer, kModelStart, sizeof buffer)) model_ = trimmed(*model);
    // A NUL at the model's start ends the firmware text at byte 53, after its 8 bytes.
    buffer[kModelStart] = 0;
    swapBytes(buffer + kFirmwareStart, 4);
    // Unlike the model, the firmware is not trimmed.
    if (std::optional<std::string> firmware = utf8At(buffer, kFirmwareStart, sizeof buffer)) firmware_ = *firmware;
}

bool SMARTStatCollectorItem::update(double sampleID)
{
    if (nvme_) {
        // The NVMe path answers true even when the read fails; the temperature and percentage then
        // keep their last values.
        if (!smartIfNVMe_) return true;
        NVMeSMARTData log = {};
        if (smartIfNVMe_->SMARTReadData(&log) == kIOReturnSuccess) {
            NVMeSMARTHealthLog health;
            std::memcpy(&health, log.bytes, sizeof health);
            // Two bytes, low first, in kelvin: bytes {0x3B, 0x01} are 315 K, which is 42 degrees.
            nvmeTemperature_ = std::int64_t{health.compositeTemperature[0] | health.compositeTemperature[1] << 8} - 273;
            nvmeLifetimePercentage_ = health.percentageUsed;
        }
        return true;
    }
    if (!smartInterface_) return true;
    return updateATA(sampleID);
}

bool SMARTStatCollectorItem::updateATA(double sampleID)
{
    const double now = kvn::dispatch::monotonicNow();
    // The stamp is set before the read. With a first read at t = 100, the next status read comes
    // only once now passes 14500.
    if (!lastStatusUpdate_ || now > *lastStatusUpdate_ + kStatusInterval) {
        lastStatusUpdate_ = now;  // a failed read waits as long as a good one
        bool exceeded = false;
        if (smartInterface_->SMARTReturnStatus(&exceeded) == kIOReturnSuccess) overallStatus_ = exceeded;
    }

    ATASMARTData data = {};
    if (loadedThresholds_) {
        // Every page is checked: a bad one keeps the values of the last good one.
        if (smartInterface_->SMARTReadData(&data) != kIOReturnSuccess) return false;
        if (smartInterface_->SMARTValidateReadData(&data) != kIOReturnSuccess) return false;
        for (std::size_t i = 0; i < kSMARTAttributeCount; ++i) {
            IOATASmartAttribute entry = entryAt(data.bytes, i);
            // Attribute 0 and attributes not found on the first read have no entry here, so they
            // are skipped.
            if (auto attribute = existingAttributeWithID(entry.attributeId)) attribute->updateWithAttribute(entry, sampleID);
        }
        return true;
    }

    // The first read fixes the attribute set; when it fails the disk never gets attributes.
    loadedThresholds_ = true;
    ATASMARTDataThresholds thresholds = {};
    if (smartInterface_->SMARTReadData(&data) != kIOReturnSuccess) return false;
    if (smartInterface_->SMARTValidateReadData(&data) != kIOReturnSuccess) return false;
    if (smartInterface_->SMARTReadDataThresholds(&thresholds) != kIOReturnSuccess) return false;
    if (smartInterface_->SMARTValidateReadData(&thresholds) != kIOReturnSuccess) return false;
    for (std::size_t i = 0; i < kSMARTAttributeCount; ++i) {
        IOATASmartAttribute entry = entryAt(data.bytes, i);
        if (entry.attributeId == 0) continue;
        // The threshold page keeps the data page's entry layout, and each threshold sits one byte
        // after the entry's id.
        const std::uint8_t threshold = thresholds.bytes[kSMARTAttributeOffset + kSMARTEntrySize * i + 1];
        // This filter runs only on the first read, so turning loadAllAttributes_ on later adds
        // nothing.
        if (!loadAllAttributes_ && !isKeptByDefault(entry.attributeId)) continue;
        auto attribute = attributeWithID(entry.attributeId);
        // The threshold goes in first because updateWithAttribute copies it into the record.
        attribute->setThreshold(threshold);
        attribute->updateWithAttribute(entry, sampleID);
    }
    return true;
}

std::shared_ptr<SMARTStatCollectorAttribute> SMARTStatCollectorItem::existingAttributeWithID(std::int32_t attributeID) const
{
    if (attributeID == 0) return nullptr;
    // Keys are decimal text, so the map orders them as text: "10" comes before "2".
    auto found = attributes_.find(std::to_string(attributeID));
    return found == attributes_.end() ? nullptr : found->second;
}

std::shared_ptr<SMARTStatCollectorAttribute> SMARTStatCollectorItem::attributeWithID(std::int32_t attributeID)
{
    if (attributeID == 0) return nullptr;
    // operator[] inserts an empty slot, which is then filled once; later calls return the same
    // attribute.
    auto& attribute = attributes_[std::to_string(attributeID)];
    if (!attribute) attribute = std::make_shared<SMARTStatCollectorAttribute>(attributeID);
    return attribute;
}

std::optional<std::string> SMARTStatCollectorItem::temperature() const
{
    auto plausible = [](std::int64_t degrees) { return degrees >= kLowestTemperature && degrees <= kHighestTemperature; };
    if (nvme_) return plausible(nvmeTemperature_) ? std::optional(std::to_string(nvmeTemperature_)) : std::nullopt;
    // Attribute 194, else 190: a reading of 128 (none) or of no plausible temperature gives way to the next.
    for (std::int32_t id : {194, 190}) {
        auto attribute = existingAttributeWithID(id);
        if (!attribute || !attribute->value()) continue;
        const std::int64_t degrees = stringIntegerValue(*attribute->value());
        if (degrees != 128 && plausible(degrees)) return attribute->value();
    }
    return std::nullopt;
}

Value SMARTStatCollectorItem::xmlSamplesFromAttributes(const Value& attributes) const
{
    // The newest sample in storage 0 gives the sample id; with no storage it is 0.
    const statsample* newest = const_cast<SMARTStatCollectorItem*>(this)->storageForType(0);
    const double sampleID = newest ? sampleIndex(0).sampleID : 0;
    // Answers only when that id is newer than the caller's "sampleKey": 13 against 12 gives a
    // payload, 12 against 12 an empty value.
    if (!(sampleID > attributes["sampleKey"].doubleValue())) return {};
    Value answer = Value::dictionary({{"key", key()}});
    if (bsd_) answer.set("bsd", *bsd_);
    // The overall status is sent as the text "1" or "0".
    answer.set("status", overallStatus_ ? "1" : "0");
    answer.set("uuid", key());
    return answer;
}

std::string SMARTStatCollectorItem::description() const
{
    return "bsd = " + bsd_.value_or("(null)") + ", serial = " + serial_.value_or("(null)")
        + ", model = " + model_.value_or("(null)") + ", key = " + key();
}

void SwapASCIIString3(std::uint16_t* words, std::uint16_t byteCount)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(words);
    // An odd byteCount leaves the last byte alone: 41 swaps 20 words.
    swapBytes(bytes, static_cast<std::uint16_t>(byteCount / 2));
}

void swap2(std::uint16_t* word)
{
    swapBytes(reinterpret_cast<std::uint8_t*>(word), 1);
}

}  // namespace kvn
