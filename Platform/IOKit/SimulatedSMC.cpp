/*
 * Simulates the System Management Controller behind a user client whose key method answers one
 * 80-byte record. The user client accepts the key method only after it is opened. For each key
 * request it holds the current machine, has the shared SimulatedSMC review that description, and
 * passes the record and the machine's SMCKeys section to handle. handle describes the named key
 * afresh from the section, sleeps for its latency and counts the request. It then answers with a
 * copy of the request in which the result code and data are filled in. Counts, positions in series
 * and written bytes live in the shared device under its mutex and last until reset.
 */
#include "Platform/IOKit/SimulatedSMC.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Machine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace kvn::iokit {

namespace {

// Byte offsets of the record's fields, which must match the layout of 80-byte records that clients
// send.
constexpr std::size_t kKeyOffset = 0;
constexpr std::size_t kDataSizeOffset = 28;
constexpr std::size_t kDataTypeOffset = 32;
constexpr std::size_t kResultOffset = 40;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kDataOffset = 48;
constexpr std::size_t kDataBytes = 32;

// Command codes; any other command is answered with Status::Unsupported.
constexpr std::uint8_t kReadKey = 5;
constexpr std::uint8_t kWriteKey = 6;
constexpr std::uint8_t kReadKeyInformation = 9;
constexpr std::uint8_t kKeyNotFound = 132;

// Reads in native byte order through memcpy, so the offset does not need to be aligned.
std::uint32_t load32(std::span<const std::uint8_t> record, std::size_t offset)
{
    std::uint32_t value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

void store32(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value)
{
    std::memcpy(record.data() + offset, &value, sizeof value);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key as the description gives it; nullopt for an entry that is not well formed, which the SMC
// then does not have.
struct KeyDescription {
    // The type's up to four characters packed with the first in the most significant byte; a
    // shorter type is padded with zero low bytes.
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::vector<std::string> values;  // one value, or a series
    // When set, every command on the key answers this code with no data.
    std::optional<std::uint8_t> result;
    std::string fail;
    std::chrono::milliseconds latency{0};
};

// Rebuilt from the entry at every request, so an edited machine file takes effect at the next
// call.
std::optional<KeyDescription> describeKey(const Value& entry)
{
    if (!entry.isDictionary()) return std::nullopt;
    KeyDescription key;
    const std::string& type = entry["type"].stringValue();
    if (!entry["type"].isString() || type.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        // "ab" packs as 0x61620000: each step shifts left one byte and adds the next character, or
        // 0 once the type has run out.
        key.type = (key.type << 8) | (i < type.size() ? static_cast<unsigned char>(type[i]) : 0u);
    }

    if (entry.contains("series")) {
        for (const Value& item : entry["series"].arrayValue()) {
            auto bytes = smcHexBytes(item.stringValue());
            if (!item.isString() || !bytes) return std::nullopt;
            key.values.push_back(std::move(*bytes));
        }
        // An empty series would leave no value to serve, so it makes the whole entry ill-formed.
        if (key.values.empty()) return std::nullopt;
    } else {
        auto bytes = smcHexBytes(entry["bytes"].stringValue());
        if (!bytes) return std::nullopt;
        key.values.push_back(std::move(*bytes));
    }

    // The reported size defaults to the length of the first value, even when later values in a
    // series are of other lengths.
    key.size = static_cast<std::uint32_t>(key.values.front().size());
    if (entry.contains("size")) {
        std::int64_t size = entry["size"].integerValue();
        if (!entry["size"].isInteger() || size < 0 || size > std::int64_t{UINT32_MAX}) return std::nullopt;
        key.size = static_cast<std::uint32_t>(size);
    }
    if (entry.contains("result")) {
        std::int64_t result = entry["result"].integerValue();
        if (!entry["result"].isInteger() || result < 0 || result > 255) return std::nullopt;
        key.result = static_cast<std::uint8_t>(result);
    }
    key.fail = entry["fail"].stringValue();
    // A missing or out-of-range latency is clamped to 0 through 1000 milliseconds.
    key.latency = std::chrono::milliseconds(std::clamp<std::int64_t>(entry["latency"].integerValue(), 0, 1000));
    return key;
}

// "all" fails every command, including one that fails() does not otherwise know.
bool fails(const KeyDescription& key, std::uint8_t command)
{
    if (key.fail == "all") return true;
    switch (command) {
    case kReadKeyInformation: return key.fail == "info";
    case kReadKey: return key.fail == "read";
    case kWriteKey: return key.fail == "write";
    default: return false;
    }
}

class SMCUserClient final : public IOUserClient {
public:
    IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments& arguments) override
    {
        switch (selector) {
        case 0:
        case 1:
            if (!arguments.scalarInput.empty() || !arguments.structureInput.empty()) return kIOReturnBadArgument;
            // Selector 0 sets the flag and 1 clears it. Both succeed whatever the current state.
            open_.store(selector == 0);
            return kIOReturnSuccess;
        case 2: {
            if (!open_.load()) return kIOReturnNotOpen;
            // Holding the shared pointer keeps the machine alive while handle reads the section by
            // reference.
            std::shared_ptr<const Value> machine = Machine::shared().current();
            SimulatedSMC::shared().reviewKeys(machine);
            switch (SimulatedSMC::shared().handle(arguments.structureInput, arguments.structureOutput,
                (*machine)[kMachineSMCKeysKey])) {
            case SimulatedSMC::Status::Success:
                // The output size is set only on success. A failed call reports no answer.
                arguments.structureOutputSize = kSMCRecordSize;
                return kIOReturnSuccess;
            case SimulatedSMC::Status::BadArgument: return kIOReturnBadArgument;
            case SimulatedSMC::Status::Unsupported: return kIOReturnUnsupported;
            case SimulatedSMC::Status::Failed: return kIOReturnError;
            }
            return kIOReturnError;
        }
        default: return kIOReturnUnsupported;
        }
    }

private:
    std::atomic<bool> open_{false};
};

}  // namespace

IOReturn makeSMCUserClient(const IOServiceDescription&, std::uint32_t, std::unique_ptr<IOUserClient>& client)
{
    client = std::make_unique<SMCUserClient>();
    return kIOReturnSuccess;
}

std::string smcKeyName(std::uint32_t packed)
{
    std::string name(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) name[i] = static_cast<char>((packed >> (24 - 8 * i)) & 0xFF);
    return name;
}

std::optional<std::string> smcHexBytes(std::string_view hex, std::size_t maxBytes)
{
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') continue;
        int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            if (bytes.size() == maxBytes) return std::nullopt;
            bytes.push_back(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;  // an odd number of digits
    return bytes;
}

SimulatedSMC& SimulatedSMC::shared()
{
    static SimulatedSMC* device = new SimulatedSMC;  // kept until exit: connections may outlive statics
    return *device;
}

void SimulatedSMC::reviewKeys(const std::shared_ptr<const Value>& machine)
{
    {
        std::lock_guard lock(mutex_);
        // Returns early when it has already reviewed this same description. An expired weak
        // pointer compares unequal, so a new machine is always reviewed.
        if (reviewed_.lock() == machine) return;
        reviewed_ = machine;
    }
    // Each description is looked over once: what the SMC leaves out is said once, not at every read.
    const Value& keys = (*machine)[kMachineSMCKeysKey];
    if (keys.isNull()) return;
    if (!keys.isDictionary()) {
        KVN_LOG("The machine's \"{}\" section is not a dictionary: the SMC has no keys", kMachineSMCKeysKey);
        return;
    }
    for (const auto& [name, entry] : keys.dictionaryValue()) {
        if (name.size() != 4) {
            KVN_LOG("SMC key {:?} is left out: a key has four characters", name);
        } else if (!describeKey(entry)) {
            KVN_LOG("SMC key {:?} is left out: its description is not well formed", name);
        }
    }
}

SimulatedSMC::Status SimulatedSMC::handle(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
    const Value& keys)
{
    if (input.size() != kSMCRecordSize || output.size() < kSMCRecordSize) return Status::BadArgument;
    const std::uint8_t command = input[kCommandOffset];
    // Checked before the key is looked up, so an unknown command is neither delayed nor counted.
    if (command != kReadKeyInformation && command != kReadKey && command != kWriteKey) return Status::Unsupported;

    // A key name with no entry in the section gets no description, which takes the not-found path
    // below.
    const std::string name = smcKeyName(load32(input, kKeyOffset));
    const std::optional<KeyDescription> key = describeKey(keys[name]);
    const std::uint32_t requestedSize = load32(input, kDataSizeOffset);
    // Sleeps before taking the mutex, so one slow key does not hold up requests for other keys.
    if (key && key->latency.count() > 0) std::this_thread::sleep_for(key->latency);

    std::lock_guard lock(mutex_);
    KeyState* state = nullptr;
    // Creates the key's state on its first well-formed request; requests for unknown keys count
    // only in total_.
    if (key) state = &keys_[name];  // only keys the machine has keep state, so clients cannot grow it
    total_.count(command);
    if (state) state->counts.count(command);
    // An injected failure is counted but answers nothing: the output buffer is left untouched.
    if (key && fails(*key, command)) return Status::Failed;

    std::array<std::uint8_t, kSMCRecordSize> answer{};
    // The answer starts as a copy of the request, so fields not set below echo the caller's
    // values.
    std::memcpy(answer.data(), input.data(), kSMCRecordSize);
    answer[kResultOffset] = 0;
    std::span<std::uint8_t> record(answer);

    if (!key) {
        answer[kResultOffset] = kKeyNotFound;
        std::fill(answer.begin() + kDataOffset, answer.end(), 0);
        if (command == kReadKeyInformation) {
            store32(record, kDataSizeOffset, 0);
            // Only a key-information request has its size and type zeroed. A read of a missing key
            // keeps the requested size.
            store32(record, kDataTypeOffset, 0);
        }
    } else if (key->result) {
        answer[kResultOffset] = *key->result;
        std::fill(answer.begin() + kDataOffset, answer.end(), 0);
    } else if (command == kReadKeyInformation) {
        store32(record, kDataSizeOffset, key->size);
        store32(record, kDataTypeOffset, key->type);
        std::fill(answer.begin() + kDataOffset, answer.end(), 0);
    } else if (command == kReadKey) {
        const std::string& value =
            state->written ? state->writtenBytes : key->values[state->served++ % key->values.size()];
        std::fill(answer.begin() + kDataOffset, answer.end(), 0);
        // Copies the smallest of the requested size, the 32-byte field and the value. A 2-byte
        // value read with size 4 fills 2 bytes and leaves the rest zero.
        const std::size_t count = std::min({std::size_t{requestedSize}, kDataBytes, value.size()});
        std::memcpy(answer.data() + kDataOffset, value.data(), count);
    } else {
        const std::size_t count = std::min(std::size_t{requestedSize}, kDataBytes);
        state->written = true;
        // Stores up to 32 bytes from the request's data field, as many as the requested size says,
        // and keeps them until reset.
        state->writtenBytes.assign(reinterpret_cast<const char*>(input.data() + kDataOffset), count);
    }
    std::memcpy(output.data(), answer.data(), kSMCRecordSize);
    return Status::Success;
}

void SimulatedSMC::Counts::count(std::uint8_t command)
{
    if (command == kReadKeyInformation) ++information;
    if (command == kReadKey) ++reads;
    if (command == kWriteKey) ++writes;
}

std::uint64_t SimulatedSMC::Counts::of(std::uint8_t command) const
{
    switch (command) {
    case kReadKeyInformation: return information;
    case kReadKey: return reads;
    case kWriteKey: return writes;
    default: return 0;
    }
}

std::uint64_t SimulatedSMC::requestCount(std::uint8_t command, std::string_view key) const
{
    std::lock_guard lock(mutex_);
    // An empty key means the totals, which also count requests for keys the machine does not have.
    if (key.empty()) return total_.of(command);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.counts.of(command);
}

void SimulatedSMC::reset()
{
    std::lock_guard lock(mutex_);
    // Clearing keys_ also forgets the positions in series and the written values.
    keys_.clear();
    total_ = Counts{};
}

}  // namespace kvn::iokit
