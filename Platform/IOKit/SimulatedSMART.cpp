/*
 * Serves the ATA and NVMe SMART plug-in interfaces from a source of 512-byte pages, and provides
 * the simulated source, whose answers come from the machine description. A factory checks the
 * service's properties, performs Open for the named disk and wraps a SimulatedSource in a plug-in.
 * Each plug-in call goes through the source to the one shared SimulatedSMART device. That device
 * looks up the disk's entry in the current machine at every call, counts the call, sleeps for the
 * entry's latency and applies its injected failures before decoding the hex page. Call counts and
 * the memory of logged bad pages are shared under one mutex.
 */
#include "Platform/IOKit/SimulatedSMART.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Machine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace kvn::iokit {

namespace {

// Name of the service's string property that gives the disk's entry in the machine's SMART
// section.
constexpr std::string_view kSimulatedSMARTKey = "SimulatedSMART";
// Upper bound on an entry's latency, so a description cannot stall a call for longer than one
// second.
constexpr std::int64_t kMaxLatencyMs = 1000;

// Indexed by the SMARTOperation value, so the order of the names must follow the order of the
// enumerators.
constexpr std::array<std::string_view, kSMARTOperationCount> kOperationNames = {
    "open", "enable", "autosave", "status", "data", "thresholds", "identify", "health"};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True when the entry's "fail" array names this operation. Items that are not strings are skipped,
// and a missing array matches nothing.
bool failsIn(const Value& entry, SMARTOperation operation)
{
    for (const Value& name : entry["fail"].arrayValue()) {
        if (name.isString() && name.stringValue() == smartOperationName(operation)) return true;
    }
    return false;
}

// The page key of an operation that reads one.
std::string_view pageKey(SMARTOperation operation)
{
    // Only the page operations have a key. The empty view for the others tells perform that there
    // is no data to serve.
    switch (operation) {
    case SMARTOperation::Data: return "data";
    case SMARTOperation::Thresholds: return "thresholds";
    case SMARTOperation::Identify: return "identify";
    case SMARTOperation::Health: return "health";
    default: return {};
    }
}

// Shared body of both plug-ins: the source they ask, and the page read they have in common.
template <class Base>
class SMARTPlugInBase : public IOPlugInObject<IOCFPlugInInterface, Base> {
public:
    explicit SMARTPlugInBase(std::shared_ptr<SMARTSource> source) : source_(std::move(source)) {}

protected:
    // The caller's buffer receives a whole page (kSMARTPageSize bytes), and only when the source
    // succeeds. On failure it is left untouched.
    IOReturn page(SMARTOperation operation, std::uint8_t* out)
    {
        if (!out) return kIOReturnBadArgument;
        SMARTPage bytes{};
        IOReturn result = source_->perform(operation, false, &bytes, nullptr);
        if (result == kIOReturnSuccess) std::memcpy(out, bytes.data(), bytes.size());
        return result;
    }

    std::shared_ptr<SMARTSource> source_;
};

class ATASMARTPlugIn final : public SMARTPlugInBase<IOATASMARTInterface> {
public:
    using SMARTPlugInBase::SMARTPlugInBase;

    IOReturn SMARTEnableDisableOperations(bool enable) override
    {
        return source_->perform(SMARTOperation::Enable, enable, nullptr, nullptr);
    }
    IOReturn SMARTEnableDisableAutosave(bool enable) override
    {
        return source_->perform(SMARTOperation::Autosave, enable, nullptr, nullptr);
    }
    // The flag is written only on success, so a failed call leaves the caller's value as it was.
    IOReturn SMARTReturnStatus(bool* exceededCondition) override
    {
        if (!exceededCondition) return kIOReturnBadArgument;
        bool exceeded = false;
        IOReturn result = source_->perform(SMARTOperation::Status, false, nullptr, &exceeded);
        if (result == kIOReturnSuccess) *exceededCondition = exceeded;
        return result;
    }
    IOReturn SMARTReadData(ATASMARTData* data) override
    {
        return page(SMARTOperation::Data, data ? data->bytes : nullptr);
    }
    // Checks the caller's data without asking the source. A bad checksum maps to kIOReturnError
    // and is not counted as a call.
    IOReturn SMARTValidateReadData(const ATASMARTData* data) override
    {
        if (!data) return kIOReturnBadArgument;
        return ataSMARTChecksumValid(data->bytes) ? kIOReturnSuccess : kIOReturnError;
    }
    IOReturn SMARTReadDataThresholds(ATASMARTDataThresholds* data) override
    {
        return page(SMARTOperation::Thresholds, data ? data->bytes : nullptr);
    }
    IOReturn GetATAIdentifyData(void* buffer, std::uint32_t inSize, std::uint32_t* outSize) override
    {
        if (!buffer || inSize == 0) return kIOReturnBadArgument;
        SMARTPage bytes{};
        IOReturn result = source_->perform(SMARTOperation::Identify, false, &bytes, nullptr);
        if (result != kIOReturnSuccess) return result;
        // Copies as much of the page as the caller can take. An inSize of 256 copies the first 256
        // bytes and reports 256, while an inSize of 1024 copies and reports 512.
        const std::uint32_t n = std::min<std::uint32_t>(inSize, kSMARTPageSize);
        std::memcpy(buffer, bytes.data(), n);
        if (outSize) *outSize = n;
        return kIOReturnSuccess;
    }
};

class NVMeSMARTPlugIn final : public SMARTPlugInBase<IONVMeSMARTInterface> {
public:
    using SMARTPlugInBase::SMARTPlugInBase;

    IOReturn SMARTReadData(NVMeSMARTData* data) override
    {
        return page(SMARTOperation::Health, data ? data->bytes : nullptr);
    }
};

// A simulated disk: the entry named by its service.
class SimulatedSource final : public SMARTSource {
public:
    // Holds only the disk's name, so every call looks the entry up afresh in the current machine.
    explicit SimulatedSource(std::string disk) : disk_(std::move(disk)) {}
    IOReturn perform(SMARTOperation operation, bool enable, SMARTPage* page, bool* exceeded) override
    {
        return SimulatedSMART::shared().perform(disk_, operation, enable, page, exceeded);
    }

private:
    std::string disk_;
};

// Returns nullptr unless the capability property is boolean true, the disk property is a string,
// and Open succeeds for that disk. Open fails when the entry is missing or its "fail" list names
// "open".
IOCFPlugInInterface* makeSimulated(const IOServiceDescription& service, const char* capability, bool nvme)
{
    const Value& capable = service.properties[capability];
    const Value& disk = service.properties[kSimulatedSMARTKey];
    if (!capable.isBoolean() || !capable.boolValue() || !disk.isString()) return nullptr;
    const std::string& name = disk.stringValue();
    // This Open is counted like any other call, so each plug-in created adds one to the disk's
    // open count.
    if (SimulatedSMART::shared().perform(name, SMARTOperation::Open, false, nullptr, nullptr) != kIOReturnSuccess) {
        return nullptr;
    }
    auto source = std::make_shared<SimulatedSource>(name);
    return nvme ? makeNVMeSMARTPlugIn(std::move(source)) : makeATASMARTPlugIn(std::move(source));
}

}  // namespace

std::string_view smartOperationName(SMARTOperation operation)
{
    // Relies on kOperationNames having one name per enumerator, in the same order.
    return kOperationNames[static_cast<std::size_t>(operation)];
}

IOCFPlugInInterface* makeATASMARTPlugIn(std::shared_ptr<SMARTSource> source)
{
    return new ATASMARTPlugIn(std::move(source));
}

IOCFPlugInInterface* makeNVMeSMARTPlugIn(std::shared_ptr<SMARTSource> source)
{
    return new NVMeSMARTPlugIn(std::move(source));
}

IOCFPlugInInterface* makeSimulatedATASMARTPlugIn(const IOServiceDescription& service)
{
    return makeSimulated(service, kIOPropertySMARTCapableKey, false);
}

IOCFPlugInInterface* makeSimulatedNVMeSMARTPlugIn(const IOServiceDescription& service)
{
    return makeSimulated(service, kIOPropertyNVMeSMARTCapableKey, true);
}

// Takes hex digits two at a time as the high and low nibble of a byte and skips white space
// between them. "0a 1B" gives the bytes 0x0a and 0x1b, but it fails as a whole because a page
// needs exactly kSMARTPageSize bytes.
std::optional<SMARTPage> smartHexPage(std::string_view hex)
{
    SMARTPage page{};
    std::size_t n = 0;
    int high = -1;
    for (char c : hex) {
        if (isSpace(c)) continue;
        int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
            continue;
        }
        // Stops as soon as a byte would go past the page, rather than reading the rest of an
        // overlong text.
        if (n == page.size()) return std::nullopt;  // longer than a page
        page[n++] = static_cast<std::uint8_t>(high << 4 | digit);
        high = -1;
    }
    // A trailing lone digit (high still set) or a short text fails, in the same way as a non-hex
    // character.
    if (high >= 0 || n != page.size()) return std::nullopt;
    return page;
}

SimulatedSMART& SimulatedSMART::shared()
{
    static SimulatedSMART* device = new SimulatedSMART;  // kept until exit: plug-ins may outlive statics
    return *device;
}

IOReturn SimulatedSMART::perform(const std::string& disk, SMARTOperation operation, bool, SMARTPage* page,
    bool* exceeded)
{
    // The machine is held, not copied: the entry is read in place.
    std::shared_ptr<const Value> machine = Machine::shared().current();
    // A disk with no dictionary entry answers kIOReturnNoDevice before anything is counted or
    // delayed.
    const Value& entry = (*machine)[kMachineSMARTKey][disk];
    if (!entry.isDictionary()) return kIOReturnNoDevice;
    // Counted before the latency and the injected failure, so failed calls are included in
    // callCount.
    count(disk, operation);

    // Clamped to 0 through kMaxLatencyMs: 5000 sleeps for 1000 milliseconds, and a negative value
    // does not sleep.
    const std::int64_t latency = std::clamp<std::int64_t>(entry["latency"].integerValue(), 0, kMaxLatencyMs);
    if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    // An injected failure comes after the latency, so a failing call still takes as long as the
    // entry says.
    if (failsIn(entry, operation)) return kIOReturnError;

    if (operation == SMARTOperation::Status) {
        if (exceeded) *exceeded = entry["exceeded"].boolValue();
        return kIOReturnSuccess;
    }
    std::string_view key = pageKey(operation);
    if (key.empty()) return kIOReturnSuccess;  // open, enable and autosave carry no data
    // Page operations need somewhere to put the bytes; the check comes after counting, latency and
    // failure.
    if (!page) return kIOReturnBadArgument;
    const Value& text = entry[key];
    std::optional<SMARTPage> bytes = text.isString() ? smartHexPage(text.stringValue()) : std::nullopt;
    if (!bytes) {
        reportBadPage(disk, operation, text.isString() ? std::string_view(text.stringValue()) : std::string_view());
        // A missing page answers kIOReturnUnsupported. A page that is present but not 512 bytes of
        // hex answers kIOReturnNotReadable. Both cases are reported first.
        return text.isNull() ? kIOReturnUnsupported : kIOReturnNotReadable;
    }
    // Forgets the logged bad page, so that if the page later goes bad again it is logged again.
    clearBadPage(disk, operation);
    *page = *bytes;
    return kIOReturnSuccess;
}

void SimulatedSMART::count(const std::string& disk, SMARTOperation operation)
{
    std::lock_guard lock(mutex_);
    auto found = counts_.find(disk);
    if (found == counts_.end()) found = counts_.emplace(disk, std::array<std::uint64_t, kSMARTOperationCount>{}).first;
    ++found->second[static_cast<std::size_t>(operation)];
}

void SimulatedSMART::reportBadPage(const std::string& disk, SMARTOperation operation, std::string_view text)
{
    // The logged text is remembered by its hash. An absent or non-string page is reported with
    // empty text, and a fixed constant is folded in for that case.
    const std::size_t hash = std::hash<std::string_view>{}(text) ^ (text.empty() ? 0x9e3779b9u : 0u);
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = badPages_.try_emplace({disk, static_cast<std::size_t>(operation)}, hash);
        // The same bad text for the same disk and operation has already been logged, so it is not
        // logged again. A changed text replaces the hash and logs once more.
        if (!inserted && it->second == hash) return;
        it->second = hash;
    }
    // Logged after the lock is released, so logging never holds up other disks' calls.
    KVN_LOG("SMART disk {}: the {} page is not 512 bytes of hex; the read fails", logging::escaped(disk), smartOperationName(operation));
}

void SimulatedSMART::clearBadPage(const std::string& disk, SMARTOperation operation)
{
    std::lock_guard lock(mutex_);
    if (!badPages_.empty()) badPages_.erase({disk, static_cast<std::size_t>(operation)});
}

std::uint64_t SimulatedSMART::callCount(std::string_view disk, SMARTOperation operation) const
{
    std::lock_guard lock(mutex_);
    // The std::less<> comparator lets the string_view be looked up without building a std::string.
    // A disk never called counts 0.
    auto found = counts_.find(disk);
    return found == counts_.end() ? 0 : found->second[static_cast<std::size_t>(operation)];
}

std::uint64_t SimulatedSMART::callCount(SMARTOperation operation) const
{
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [disk, counts] : counts_) total += counts[static_cast<std::size_t>(operation)];
    return total;
}

// Besides the counts, clears the bad-page memory, so pages that are still bad are logged again
// after a reset.
void SimulatedSMART::reset()
{
    std::lock_guard lock(mutex_);
    counts_.clear();
    badPages_.clear();
}

}  // namespace kvn::iokit
