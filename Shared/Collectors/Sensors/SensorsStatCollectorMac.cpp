/*
 * Collects the platform's sensors and fans. Discovery turns the platform's configuration list into
 * entries: electric sensors are checked against SMC keys, fans are counted by "FNum", and
 * Apple-silicon temperatures are read through the HID event system. The process methods make an
 * item of each entry, set its fixed limits and restore the lowest and highest values ever seen,
 * either from the sensor_limits table that prepareDatabase creates or from the history tables.
 * Each sampled sequence then reads every item afresh, adds a sample and queues an update of the
 * limits that changed. One shared instance exists at a time, and creating it opens the shared SMC
 * connection.
 */
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"

#include "Platform/Foundation/StringNumbers.h"
#include "Shared/Collectors/Sensors/PlatformController.h"
#include "Shared/Collectors/Sensors/SensorsARMController.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kvn {


namespace {

// A number, or a string read as the platform's string object reads numbers; anything else is absent.
float floatOf(const Value& value)
{
    if (value.isString()) return static_cast<float>(kvn::stringDoubleValue(value.stringValue()));
    return value.floatValue();
}

constexpr std::string_view kTempSensor = "Temp Sensor";

std::string fanKey(std::int64_t index, const char* suffix)
{
    char key[32];
    // The index goes in upper-case hex: index 1 gives "F1Ac", index 10 "FAAc".
    std::snprintf(key, sizeof key, "F%llX%s", static_cast<unsigned long long>(index), suffix);
    return key;
}

// Length as the platform's strings count it: in UTF-16 units.
std::size_t utf16Length(std::string_view text)
{
    std::size_t length = 0;
    for (unsigned char c : text) {
        // Only bytes that start a UTF-8 sequence are counted, and a four-byte sequence counts 2,
        // as a surrogate pair does: "Té" is 2.
        if ((c & 0xC0) != 0x80) length += c >= 0xF0 ? 2 : 1;
    }
    return length;
}

std::mutex sharedMutex;
std::shared_ptr<SensorsStatCollectorMac> sharedCollector;  // guarded by sharedMutex

}  // namespace

std::shared_ptr<SensorsStatCollectorMac> SensorsStatCollectorMac::sharedSensorCollector()
{
    std::lock_guard lock(sharedMutex);
    // The instance is created under the lock, so concurrent first callers share one instance.
    if (!sharedCollector) sharedCollector.reset(new SensorsStatCollectorMac);
    return sharedCollector;
}

void SensorsStatCollectorMac::cleanupShared()
{
    std::shared_ptr<SensorsStatCollectorMac> collector;
    {
        std::lock_guard lock(sharedMutex);
        // The instance leaves the slot under the lock and is cleaned up after the lock is
        // released; a later call to sharedSensorCollector creates a fresh one.
        collector = std::move(sharedCollector);
    }
    if (collector) collector->cleanup();
}

SensorsStatCollectorMac::SensorsStatCollectorMac() : SensorsStatCollector("SensorsStatCollectorMac")
{
    // At start-up the daemon has opened the connection already; this then changes nothing.
    SensorSMCController::sharedSMC()->open();
}

SensorsStatCollectorMac::~SensorsStatCollectorMac() = default;

std::int64_t sensorTypeForKey(std::string_view key)
{
    // Only the first character counts, without regard to case: "VC0C" gives 3, "PSTR" 5, an empty
    // key 0.
    switch (key.empty() ? '\0' : std::tolower(static_cast<unsigned char>(key.front()))) {
    case 'v': return 3;
    case 'i': return 4;
    case 'p': return 5;
    case 'a': return 7;
    case 'c': return 8;
    case 'm': return 9;
    default: return 0;  // temperatures ("T") and everything else
    }
}

float SensorsStatCollectorMac::valueForSensorKey(std::string_view key)
{
    SMCResultData data;
    SensorSMCController::sharedSMC()->dataForKey(key, &data);
    // Absent keys and types that are not decoded answer -1, which isKeyValid rejects.
    return SensorStatCollectorItemMac::convertData(data, 0);
}

double SensorsStatCollectorMac::minimumForFan(std::string_view fanKey)
{
    // "F0Ac" reads "F0Mn"; a key shorter than two characters keeps what it has.
    return valueForSensorKey(std::string(fanKey.substr(0, 2)) + "Mn");
}

double SensorsStatCollectorMac::maximumForFan(std::string_view fanKey)
{
    return valueForSensorKey(std::string(fanKey.substr(0, 2)) + "Mx");
}

Value SensorsStatCollectorMac::supportedFans(const Value& configurations)
{
    Value fans = Value::array();
    // A count that is not a number, below 1 or absurdly large must not drive the loop.
    const float counted = valueForSensorKey("FNum");
    // The negated test also rejects NaN, and an absent "FNum" reads -1 and lists no fans.
    if (!(counted >= 1)) return fans;
    // The count is capped and truncated: 2.7 reads as 2 fans.
    const std::int64_t count = counted >= kMaximumFanCount ? kMaximumFanCount : static_cast<std::int64_t>(counted);

    const bool fauxMac = PlatformController::sharedFauxMac();
    for (std::int64_t index = 0; index < count; ++index) {
        const std::string key = fanKey(index, "Ac");
        const double value = valueForSensorKey(key);
        const Value fanConfig = Value::dictionary({{"key", Value(key)}});

        if (fauxMac) {
            // The SMC names its fans: the printable bytes of "F<i>ID", up to its data size.
            SMCResultData identity;
            SensorSMCController::sharedSMC()->dataForKey(fanKey(index, "ID"), &identity);
            std::string name;
            for (std::size_t i = 0; i < identity.dataLength(); ++i) {
                // Bytes below 33, spaces and control bytes included, are dropped, and no more than
                // the key's data length is read.
                if (identity.bytes[i] >= 33) name.push_back(static_cast<char>(identity.bytes[i]));
            }
            // A fan whose name comes out empty is left out altogether.
            if (name.empty()) continue;
            fans.append(Value::dictionary({{"key", Value(key)}, {"name", Value(name)}, {"type", Value::integer(2)},
                {"value", Value::real(value)}, {"config", fanConfig}, {"low", Value::real(minimumForFan(key))},
                {"high", Value::real(maximumForFan(key))}}));
            continue;
        }

        // A fan is listed once for each configuration that has its key, and not at all without
        // one.
        for (const Value& configuration : configurations.arrayValue()) {
            const Value& configKey = configuration["key"];
            if (!configKey.isString() || configKey.stringValue() != key) continue;
            fans.append(Value::dictionary({{"key", Value(key)},
                {"name", Value(configuration["name"].stringValue())}, {"type", Value::integer(2)},
                {"value", Value::real(value)}, {"config", fanConfig},
                {"low", Value::real(floatOf(configuration["low"]))}, {"high", Value::real(maximumForFan(key))}}));
        }
    }
    return fans;
}

bool SensorsStatCollectorMac::isKeyValid(std::string_view key)
{
    // The key is read before the prefix test, so a "TG" key is still asked about and cached, and
    // it always passes.
    const float value = valueForSensorKey(key);
    if (key.starts_with("TG")) return true;
    // -1 is what an absent key or an undecoded type reads; 254 is rejected as well.
    return value != 254.0f && value != -1.0f;
}

float SensorsStatCollectorMac::valueForConfig(const Value& configuration)
{
    const Value& multiply = configuration["multiply"];
    const Value& type = configuration["type"];
    if (multiply.isArray() && type.isString() && type.stringValue() == "watts" && multiply.count() == 2 &&
        multiply[0].isString() && multiply[1].isString()) {
        const float a = valueForSensorKey(multiply[0].stringValue());
        const float b = valueForSensorKey(multiply[1].stringValue());
        // Each factor is taken in thousandths: 12000 and 2500 give 12 × 2.5 = 30, and the sign is
        // dropped.
        return std::fabs((a / 1000.0f) * (b / 1000.0f));
    }

    const Value& average = configuration["average"];
    if (average.isArray()) {
        double sum = 0;
        std::int64_t count = 0;
        for (const Value& key : average.arrayValue()) {
            if (!key.isString()) continue;
            const float value = valueForSensorKey(key.stringValue());
            // Only positive readings count, so absent keys (-1) and zeros are skipped: 40, -1 and
            // 60 average 50.
            if (value > 0) {
                sum += value;
                ++count;
            }
        }
        // When no reading is positive, the average is 0.
        return count == 0 ? 0.0f : static_cast<float>(sum / static_cast<float>(count));
    }

    const Value& key = configuration["key"];
    // A configuration without a string key reads -1, as an absent key would.
    return key.isString() ? valueForSensorKey(key.stringValue()) : -1.0f;
}

Value SensorsStatCollectorMac::supportedElectricSensors(const Value& configurations)
{
    Value sensors = Value::array();
    for (const Value& configuration : configurations.arrayValue()) {
        const Value& keyValue = configuration["key"];
        if (!keyValue.isString()) continue;
        const std::string& key = keyValue.stringValue();
        // Only keys of exactly four UTF-16 units are taken here, and fan keys, which start with
        // "F", are left to supportedFans.
        if (utf16Length(key) != 4 || key.starts_with("F")) continue;

        const Value& multiply = configuration["multiply"];
        // For a product, every factor must be a valid key (an empty list passes) and the sensor's
        // own key is not checked; an average is not checked at all; anything else needs its own
        // key to be valid.
        if (multiply.isArray()) {
            bool valid = true;
            for (const Value& factor : multiply.arrayValue()) {
                if (!factor.isString() || !isKeyValid(factor.stringValue())) {
                    valid = false;
                    break;
                }
            }
            if (!valid) continue;
        } else if (!configuration["average"].isArray() && !isKeyValid(key)) {
            continue;
        }

        std::int64_t type = sensorTypeForKey(key);
        const Value& configuredType = configuration["type"];
        // A configured type, given as text or as a number, overrides the one the key's first
        // character gives.
        if (configuredType.isString()) {
            type = kvn::stringIntegerValue(configuredType.stringValue());
        } else if (configuredType.isNumber()) {
            type = configuredType.integerValue();
        }

        Value entry = Value::dictionary({{"key", Value(key)}, {"name", Value(configuration["name"].stringValue())},
            {"type", Value::integer(type)}, {"value", Value::real(valueForSensorKey(key))},
            {"config", configuration}});
        const float low = floatOf(configuration["low"]);
        const float high = floatOf(configuration["high"]);
        // Limits are attached only with a high above 0, and then the low goes with it even when it
        // is 0; the presence of "low" is what marks fixed limits in processSensorEntries.
        if (high > 0) {
            entry.set("high", Value::real(high));
            entry.set("low", Value::real(low));
        }
        sensors.append(std::move(entry));
    }
    return sensors;
}

Value SensorsStatCollectorMac::supportedArmSensors(const Value& configurations)
{
    // The client's configurations that have a key, in order, taken apart once.
    struct Requested {
        // These point into `configurations`, which outlives the vector, so nothing needs copying.
        std::string_view key;
        const Value* keyValue;
        const Value* name;
    };
    std::vector<Requested> requested;
    requested.reserve(configurations.count());
    for (const Value& configuration : configurations.arrayValue()) {
        const Value& key = configuration["key"];
        if (key.isString()) requested.push_back({key.stringValue(), &key, &configuration["name"]});
    }
    auto isRequested = [&requested](std::string_view key) {
        return std::any_of(requested.begin(), requested.end(), [key](const Requested& r) { return r.key == key; });
    };
    // A group whose average the client asks for is answered by the average alone (the SOC group
    // keeps its readings).
    std::vector<std::string_view> coveredGroups;
    for (const auto& average : SensorsARMController::kAverages) {
        if (std::string_view(average.key) != "AS_SOCDIE_AVERAGE" && isRequested(average.key)) {
            coveredGroups.push_back(average.name);
        }
    }

    Value entries = Value::array();
    // One entry per configuration keyed `name`.
    auto answer = [&](std::string_view name, const Value& type, const Value& value) {
        // Each configuration with that key gets its own entry, carrying its own key value and
        // name.
        for (const Requested& r : requested) {
            if (r.key != name) continue;
            entries.append(Value::dictionary(
                {{"key", *r.keyValue}, {"name", Value(r.name->stringValue())}, {"type", type}, {"value", value}}));
        }
    };

    SensorsARMController::Temperatures temperatures = SensorsARMController::sharedARM().temperatures();
    // Readings are typed with the string "0" and averages with the integer 0, as
    // SensorsARMController::sensors types them.
    const Value readingType("0");
    std::string stripped;
    for (const SensorsARMController::Reading& reading : temperatures.readings) {
        if (reading.value < 0) continue;
        std::string_view name = reading.key;
        if (name.find(kTempSensor) != std::string_view::npos) {
            stripped = reading.key;
            // Every occurrence of "Temp Sensor" is cut out and the search resumes where the cut
            // was: "pACC MTR Temp Sensor0" becomes "pACC MTR 0", and that name is matched against
            // the requested keys.
            for (std::size_t at = stripped.find(kTempSensor); at != std::string::npos;
                 at = stripped.find(kTempSensor, at)) {
                stripped.erase(at, kTempSensor.size());
            }
            name = stripped;
        }
        // Group membership is tested on the stripped name, by the same prefixes that
        // temperatures() averages by.
        if (std::any_of(coveredGroups.begin(), coveredGroups.end(),
                [name](std::string_view group) { return name.starts_with(group); })) {
            continue;
        }
        if (isRequested(name)) answer(name, readingType, Value::real(reading.value));
    }
    const Value averageType = Value::integer(0);
    for (std::size_t group = 0; group < std::size(SensorsARMController::kAverages); ++group) {
        const std::optional<double>& mean = temperatures.averages[group];
        // A negative mean is not answered; a group with no readings answers the integer 0.
        if (mean && *mean < 0) continue;
        const std::string_view key = SensorsARMController::kAverages[group].key;
        if (isRequested(key)) answer(key, averageType, mean ? Value::real(*mean) : Value::integer(0));
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------
// Items, sampling and limits.

namespace {

// A limit read back from a table: NULL, text and anything else that is not a number read 0.
float storedNumber(const Value& value)
{
    return value.isInteger() || value.isReal() ? value.floatValue() : 0.0f;
}

}  // namespace

StatCollector::ItemClass SensorsStatCollectorMac::itemClass() const
{
    return itemClassOf<SensorStatCollectorItemMac>();
}

std::shared_ptr<SensorStatCollectorItemMac> SensorsStatCollectorMac::sensorItem(const StatCollectorItemRef& item) const
{
    return std::dynamic_pointer_cast<SensorStatCollectorItemMac>(item);
}

bool SensorsStatCollectorMac::prepareDatabase(bool flag)
{
    bool created = false;
    // Without a database item, the table is not created and the flag passes through unchanged.
    if (HistoryDatabaseItemRef database = databaseItemWithPath(dbpath())) {
        database->queryDatabase([&created](SQLiteConnection& db) {
            if (db.tableExists("sensor_limits")) return;
            created = db.executeUpdate("create table sensor_limits (uuid varchar(100) NOT NULL, "
                                       "low double NOT NULL DEFAULT 0, high double NOT NULL DEFAULT 0)");
        });
    }
    // Creating the limits table sets the flag that is passed to the base's preparation.
    return SensorsStatCollector::prepareDatabase(flag || created);
}

bool SensorsStatCollectorMac::shouldUpdateStateForSequence(std::int64_t sequence)
{
    // State is updated on even sequences only: 0, 2, 4 and so on.
    return sequence % 2 == 0;
}

std::shared_ptr<SensorStatCollectorItemMac> SensorsStatCollectorMac::makeItem(const Value& entry)
{
    const Value& key = entry["key"];
    if (!key.isString()) return nullptr;
    // An item that is not of the Mac item class yields nothing.
    std::shared_ptr<SensorStatCollectorItemMac> item = sensorItem(newItemWithKey(key.stringValue()));
    if (!item) return nullptr;
    item->loadAlternateKey();
    item->setName(entry["name"].stringValue());
    item->setIndex(static_cast<std::int64_t>(items().size()));
    return item;
}

void SensorsStatCollectorMac::processSensors(const Value& entries)
{
    processSensorEntries(entries, false);
}

void SensorsStatCollectorMac::processArmSensors(const Value& entries)
{
    processSensorEntries(entries, true);
}

// The value is read before the limits are set, and the seen limits are loaded after them, so
// stored history overrides recorded limits seeded from fixed ones; the percentage comes last, from
// everything set.
void SensorsStatCollectorMac::processSensorEntries(const Value& entries, bool limitsAreRecorded)
{
    for (const Value& entry : entries.arrayValue()) {
        std::shared_ptr<SensorStatCollectorItemMac> item = makeItem(entry);
        if (!item) continue;
        item->setType(entry["type"].integerValue());
        item->setSensorConfig(entry["config"]);
        item->setValue(valueForSensor(*item));
        if (entry.contains("low")) {
            item->setLow(entry["low"].floatValue());
            item->setHigh(entry["high"].floatValue());
            item->setHasFixedLimits(true);
            // ARM entries also take their fixed limits as recorded ones; electric sensors leave
            // theirs to loadSeenLimitsForSensor, which can overwrite either.
            if (limitsAreRecorded) {
                item->setLowestRecordedValue(item->low());
                item->setHighestRecordedValue(item->high());
            }
        }
        loadSeenLimitsForSensor(*item);
        item->updatePercentage();
    }
}

void SensorsStatCollectorMac::processFans(const Value& entries)
{
    // Fan control counts as supported as soon as any fan entry exists, even when no item can be
    // made of it.
    if (entries.count() > 0) fanControlSupported_ = true;
    for (const Value& entry : entries.arrayValue()) {
        std::shared_ptr<SensorStatCollectorItemMac> item = makeItem(entry);
        if (!item) continue;
        item->setType(2);
        item->setValue(entry["value"].floatValue());
        item->setLow(entry["low"].floatValue());
        item->setHigh(entry["high"].floatValue());
        item->setSensorConfig(entry["config"]);
        item->setHasFixedLimits(true);
        // A fan's recorded range is its fixed range; nothing is read from the limits table for
        // fans.
        item->setLowestRecordedValue(item->low());
        item->setHighestRecordedValue(item->high());
        item->updatePercentage();
    }
}

void SensorsStatCollectorMac::loadElectric()
{
    processSensors(supportedElectricSensors(PlatformController::currentPlatform().supportedSensors()));
}

void SensorsStatCollectorMac::loadFans()
{
    processFans(supportedFans(PlatformController::currentPlatform().supportedSensors()));
}

void SensorsStatCollectorMac::loadSensors()
{
    // Electric sensors come before fans, defaults are flagged before the sort, and each item's
    // first sample is added after the sort at the id of interval 0.
    loadElectric();
    loadFans();
    const Value defaults = PlatformController::currentPlatform().defaultSensorKeys();
    for (const StatCollectorItemRef& item : items()) {
        for (const Value& key : defaults.arrayValue()) {
            if (key.stringValue() != item->key()) continue;
            if (auto sensor = sensorItem(item)) sensor->setDefaultSensor(true);
        }
    }
    sort();
    const double sampleID = idForInterval(0);
    for (const StatCollectorItemRef& item : items()) {
        if (auto sensor = sensorItem(item)) sensor->addValue(sensor->value(), sampleID);
    }
}

float SensorsStatCollectorMac::valueForSensor(SensorStatCollectorItemMac& item)
{
    const Value& config = item.sensorConfig();
    const Value& type = config["type"];
    // These are the conditions updateValue uses, less the two-key count; valueForConfig itself
    // falls back to the average or the key when the product does not apply.
    const bool watts = config["multiply"].isArray() && type.isString() && type.stringValue() == "watts";
    if (watts || config["average"].isArray()) return valueForConfig(config);
    return valueForSensorKey(item.key());
}

void SensorsStatCollectorMac::loadSeenLimitsForSensor(SensorStatCollectorItemMac& item)
{
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath());
    if (!database) return;
    const std::string key = item.key();
    std::vector<std::optional<std::string>> historyTables;
    // The history table names of ranges 1 to 3 are fetched before the query, and a range without
    // one is skipped.
    for (std::int64_t range = 1; range <= 3; ++range) historyTables.push_back(itemTableAtIndex(range));
    database->queryDatabase([&](SQLiteConnection& db) {
        const std::vector<Value> rows = db.executeQuery("SELECT * FROM sensor_limits WHERE uuid = ?", {Value(key)});
        if (!rows.empty()) {
            const float low = storedNumber(rows.front()["low"]);
            // A stored low of 0 means none was recorded (the insert below writes only the high,
            // and the column defaults to 0), so it reads -1.
            item.setLowestRecordedValue(low == 0 ? -1 : low);
            item.setHighestRecordedValue(storedNumber(rows.front()["high"]));
            return;
        }
        float highest = 0;
        for (const std::optional<std::string>& table : historyTables) {
            if (!table) continue;
            // A value stored as text or NULL counts as 0.
            const std::vector<Value> maxima = db.executeQuery(
                "SELECT max(CASE WHEN typeof(value) IN ('integer', 'real') THEN value ELSE 0 END) AS maximum FROM `" +
                    *table + "` where uuid = ?",
                {Value(key)});
            if (maxima.empty()) continue;
            const float maximum = storedNumber(maxima.front()["maximum"]);
            if (maximum > highest) highest = maximum;
        }
        // Without any history the highest is 0; the row is inserted either way, so the next load
        // finds it.
        item.setHighestRecordedValue(highest);
        (void)db.executeUpdate("insert into sensor_limits (uuid, high) values (?, ?)", {Value(key), Value::real(highest)});
    });
}

void SensorsStatCollectorMac::updateRecordedValues()
{
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath());
    if (!database) return;
    for (const StatCollectorItemRef& item : items()) {
        std::shared_ptr<SensorStatCollectorItemMac> sensor = sensorItem(item);
        if (!sensor || !sensor->recordedValueChanged()) continue;
        // Only items whose limits moved in this round are written, and the writes are queued on
        // the database item.
        database->addItem({"sensor_limits", "UPDATE %@ SET low = ?, high = ? WHERE uuid = ?",
            {Value::real(sensor->lowestRecordedValue()), Value::real(sensor->highestRecordedValue()), Value(sensor->key())}});
    }
}

void SensorsStatCollectorMac::updateStatsForSequence(std::int64_t sequence)
{
    // The live store's slots take the running sample number, newest first.
    sampleindexconfig& live = sampleIndex()[0];
    if (live.samples) {
        // Each slot takes its predecessor's id and the oldest drops out: with three slots, [a, b,
        // c] becomes [new, a, b].
        for (std::int64_t k = live.maximumSamples - 1; k > 0; --k) live.samples[k].sampleID = live.samples[k - 1].sampleID;
        live.samples[0].sampleID = sampleIDFromDouble(live.sampleID);
    }
    const double sampleID = live.sampleID;
    // An updater block replaces the whole round, including the Intel readings, the limits update
    // and the finish block.
    if (updaterBlock()) {
        updaterBlock()(*this, sequence, sampleID);
        return;
    }
    for (const StatCollectorItemRef& item : items()) {
        std::shared_ptr<SensorStatCollectorItemMac> sensor = sensorItem(item);
        // Intel frequency sensors are fed from intelFrequencySensors_ below instead.
        if (!sensor || sensor->temporary() || sensor->intelFrequencySensor()) continue;
        if (sensor->type() == 1) {
            // Type 1 items keep their value; only the percentage is worked out again.
            sensor->updatePercentage();
        } else {
            sensor->updateValue();
        }
        sensor->addValue(sensor->value(), sampleID);
    }
    for (const auto& [name, reading] : intelFrequencySensors_.dictionaryValue()) {
        // Each reading names its item by key; once fed, the item is flagged, so the main loop
        // above skips it from the next round on.
        std::shared_ptr<SensorStatCollectorItemMac> sensor = sensorItem(itemWithKey(reading["key"]));
        if (!sensor) continue;
        sensor->setValue(reading["value"].floatValue());
        sensor->updateLimits();
        sensor->addValue(sensor->value(), sampleID);
        sensor->setIntelFrequencySensor(true);
    }
    // Changed limits are queued once, after every item has been updated.
    updateRecordedValues();
    if (updaterFinishBlock()) updaterFinishBlock()(*this);
}

std::vector<std::shared_ptr<SensorStatCollectorItemMac>> SensorsStatCollectorMac::allFans()
{
    std::vector<std::shared_ptr<SensorStatCollectorItemMac>> fans;
    for (const StatCollectorItemRef& item : items()) {
        std::shared_ptr<SensorStatCollectorItemMac> sensor = sensorItem(item);
        if (sensor && sensor->type() == 2) fans.push_back(std::move(sensor));
    }
    return fans;
}

std::vector<std::shared_ptr<SensorStatCollectorItemMac>> SensorsStatCollectorMac::fanControlFans()
{
    PlatformMac& platform = PlatformController::currentPlatform();
    // Without synced fans, every fan item is offered for control.
    if (!platform.usesSyncedFans()) return allFans();
    std::vector<std::shared_ptr<SensorStatCollectorItemMac>> fans;
    auto fan = [this](const char* key) { return sensorItem(itemWithKey(Value(key))); };
    // On that model the first fan keeps its own name for control and the second is called "Front
    // Fans"; elsewhere the first fan alone stands for all of them and is renamed "Fans".
    if (PlatformController::modelIdentifier() == "MacPro7,1") {
        if (auto first = fan("F0Ac")) {
            first->setNameFanControl(first->name());
            fans.push_back(first);
        }
        if (auto front = fan("F1Ac")) {
            front->setNameFanControl("Front Fans");
            fans.push_back(front);
        }
    } else if (auto only = fan("F0Ac")) {
        only->setName("Fans");
        fans.push_back(only);
    }
    return fans;
}

void SensorsStatCollectorMac::startIntelSensors()
{
    (void)startedIntelSensors_;
    (void)intelSensorsPrepared_;
}

}  // namespace kvn
