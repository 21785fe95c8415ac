// Sample records shared by collectors, their items and the history engine.
//
// A sample store (`sampleindexconfig`) owns a fixed array of slots (`statsample`), newest in slot 0,
// and each slot owns a value array of the collector's value count. Slots and value arrays are
// allocated once, when the store is loaded; taking a sample moves values between the existing
// arrays and allocates nothing.
#pragma once

#include "Platform/Foundation/Value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kvn {

// One slot of a sample store.
struct statsample {
    std::uint64_t sampleID = 0;  // 0: never filled, or cleared
    double time = 0;             // seconds since 1970
    std::int32_t empty = 1;      // 1: the slot holds no data
    double* values = nullptr;    // `sampleValueCount` values, owned by the store
};

inline constexpr int kSamplePeakCount = 19;

// One sample store (also called a sample index, or a range by the history engine).
struct sampleindexconfig {
    double sampleID = 0;          // the store's current sample number
    double time = 0;              // start of the current sample, seconds since 1970
    double nextTime = 0;          // when the next sample is due
    double interval = 0;          // seconds one slot covers
    std::int64_t maximumSamples = 0;  // slots in `samples`
    double peaks[kSamplePeakCount] = {};
    bool updated = false;
    bool valuesLoaded = false;    // the slots and their value arrays exist
    bool fillingGap = false;
    std::int64_t historyIndex = 0;  // the store whose slots this store's averages are taken from
    statsample* samples = nullptr;  // `maximumSamples` slots, owned by a SampleStorage
};

struct samplepeaks {
    double peaks[kSamplePeakCount] = {};
};

// Stores by index: 0 is the live store; 1 to 8 are the history ranges. Every collector and item has
// room for all of them; only the stores that are loaded have slots.
inline constexpr std::int64_t kSampleStoreCount = 9;
inline constexpr int kSamplePeaksCount = 8;

struct SampleRange {
    const char* tablePrefix;
    double interval;
    std::int64_t historyIndex;
};

// The history ranges: table-name prefix, seconds per slot, and the store each range averages.
inline constexpr SampleRange kSampleRanges[kSampleStoreCount] = {
    {"", 1, 0},
    {"hour_", 6, 0},
    {"day_", 144, 1},
    {"week_", 1008, 1},
    {"month_", 4320, 2},
    {"threemonth_", 12960, 2},
    {"sixmonth_", 25920, 2},
    {"year_", 52560, 2},
    {"", 300, 0},
};

inline bool isSampleStoreIndex(std::int64_t index)
{
    return index >= 0 && index < kSampleStoreCount;
}

// Makes room in slot 0 by moving every sample one slot toward the end: slot k takes the id, time,
// empty flag and values of slot k - 1; the oldest sample falls off. Slot 0 keeps its data and its
// value array, for the caller to overwrite. Nothing happens for fewer than 2 slots.
void PushSamples(statsample* slots, std::int64_t valueCount, std::int64_t slotCount);

// Threshold test over a store's newest samples: each slot's values at `indexes` are summed (indexes
// outside the values count nothing) and compared with `threshold`: below = threshold > sum, above =
// sum >= threshold. The slots no older than `now` - `window` must all pass, and the store must reach
// back past the window (a slot older than it, with a real time): an answer about the window is only
// given once the store covers it. A negative window tests slot 0 alone. False for a store without slots.
enum class ThresholdSide { below, above };
bool SamplesPassThreshold(const sampleindexconfig* store, std::int64_t valueCount, std::span<const std::int64_t> indexes,
    double threshold, double window, ThresholdSide side, double now);

// A sample id from a double: negative, NaN and fractions below 1 give 0, values past the range the
// largest id (the conversion the platform leaves undefined).
std::uint64_t sampleIDFromDouble(double id);

// The memory behind one store: its slot array and one block holding every slot's values.
class SampleStorage {
public:
    SampleStorage() = default;
    SampleStorage(const SampleStorage&) = delete;
    SampleStorage& operator=(const SampleStorage&) = delete;

    // Gives `store` `slotCount` cleared slots of `valueCount` values each (replacing what it had)
    // and marks its values loaded.
    void allocate(sampleindexconfig& store, std::int64_t slotCount, std::int64_t valueCount);
    // Frees the slots; the store keeps no pointer into them.
    void release(sampleindexconfig& store);

private:
    std::unique_ptr<statsample[]> slots_;
    std::unique_ptr<double[]> values_;
};

// The stores of one collector or one item, by index, and the memory behind them. Every index is
// checked: an index outside the stores, or a store that is not loaded, answers nullptr, the empty
// sample or 0, and changes nothing.
class SampleStores {
public:
    explicit SampleStores(std::int64_t valueCount);

    // Values per sample; 0 once released.
    std::int64_t valueCount() const { return valueCount_; }

    sampleindexconfig* store(std::int64_t index);
    const sampleindexconfig* store(std::int64_t index) const;
    // The store while it has its slots, or nullptr.
    sampleindexconfig* loadedStore(std::int64_t index);
    // The first record; the stores' records lie one after another.
    sampleindexconfig* records() { return index_.data(); }

    // Gives store `index` `slotCount` (at least 1) cleared slots; allocates once.
    void allocate(std::int64_t index, std::int64_t slotCount);
    // The same, with the history range's interval and source store.
    void load(std::int64_t index, std::int64_t slotCount);
    void release(std::int64_t index);
    // Frees every store and the empty sample's values; the value count becomes 0.
    void releaseAll();

    // Every slot of the store: empty, id 0, values 0 while the store has its values, and time 0
    // unless `keepTimes` (a collector's own store keeps its slot times).
    void clear(std::int64_t index, bool keepTimes = false);

    statsample* slots(std::int64_t index);
    // Copies of slots. The values pointer of a copy points into the store (or into the empty
    // sample), valid while the store is kept.
    statsample sampleAtIndex(std::int64_t slot, std::int64_t index);
    statsample sampleWithIdentifier(double sampleID, std::int64_t index);
    statsample emptySample(double sampleID);

    // The store's record, or an empty record.
    sampleindexconfig sampleIndex(std::int64_t index) const;
    // The id of the newest slot, 0 when there is none.
    double newestID(std::int64_t index) const;
    double idForInterval(std::int64_t index) const;
    void setSampleID(double sampleID, std::int64_t index);
    void setTime(double time, std::int64_t index);
    void setNextTime(double nextTime, std::int64_t index);
    void setUpdated(bool updated, std::int64_t index);

private:
    std::int64_t valueCount_;
    std::array<sampleindexconfig, kSampleStoreCount> index_{};
    std::array<SampleStorage, kSampleStoreCount> storage_;
    statsample emptyValue_{};
    std::unique_ptr<double[]> emptyValues_;
};

// Boxing helpers for configuration maps.
inline kvn::Value NSInt(std::int64_t value)
{
    return kvn::Value::integer(value);
}
inline kvn::Value NSDouble(double value)
{
    return kvn::Value::real(value);
}

}  // namespace kvn
