/*
 * Provides the fixed-size sample stores behind collector items. A SampleStorage owns one slot
 * array and one contiguous block of values, and points a sampleindexconfig at them. SampleStores
 * keeps one config and one storage per store index, checks every index through isSampleStoreIndex,
 * and hands out a shared empty sample on misses. PushSamples shifts a store down one slot so a new
 * sample can go into slot 0, and SamplesPassThreshold tests the newest slots against a limit.
 */
#include "Shared/Collectors/StatSample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvn {

void PushSamples(statsample* slots, std::int64_t valueCount, std::int64_t slotCount)
{
    if (!slots || slotCount < 2) return;
    // Copying from the oldest end down means each slot is read before it is overwritten; slot 0 is
    // left as is and appears twice until the caller rewrites it.
    for (std::int64_t k = slotCount - 1; k >= 1; --k) {
        statsample& to = slots[k];
        const statsample& from = slots[k - 1];
        // Values are copied into the destination's own buffer rather than swapping pointers, so
        // each slot keeps its own block.
        if (valueCount > 0 && to.values && from.values) std::copy_n(from.values, valueCount, to.values);
        to.empty = from.empty;
        to.sampleID = from.sampleID;
        to.time = from.time;
    }
}

bool SamplesPassThreshold(const sampleindexconfig* store, std::int64_t valueCount, std::span<const std::int64_t> indexes,
    double threshold, double window, ThresholdSide side, double now)
{
    if (!store || !store->samples || store->maximumSamples < 1) return false;
    auto passes = [&](const statsample& slot) {
        double sum = 0;
        for (const std::int64_t index : indexes) {
            if (slot.values && index >= 0 && index < valueCount) sum += slot.values[index];
        }
        // Example: values 3 and 4 at the listed indexes sum to 7. A threshold of 7 passes the
        // above side and fails the below side, which is strict.
        return side == ThresholdSide::below ? threshold > sum : sum >= threshold;
    };
    // Example: now 100 and window 30 give cutoff 70. With slot times 95, 80 and 60, slots 95 and
    // 80 must pass, then slot 60 (k = 2, time above 1) answers true.
    const double cutoff = now - window;
    for (std::int64_t k = 0; k < store->maximumSamples; ++k) {
        const statsample& slot = store->samples[k];
        // A negative window tests slot 0 alone, whatever its time.
        if (window < 0) return passes(slot);
        // The first slot before the window: the newer ones all passed; it answers whether the store
        // reached that far back at all (slot 0 before the window: nothing recent to test).
        if (slot.time < cutoff) return k > 0 && slot.time > 1.0;
        if (!passes(slot)) return false;
    }
    // Every slot inside the window passed and none lies before it.
    return true;
}

std::uint64_t sampleIDFromDouble(double id)
{
    if (!(id >= 1)) return 0;  // negative, zero, fractions and NaN
    constexpr double limit = 18446744073709551616.0;  // 2^64
    if (id >= limit) return std::numeric_limits<std::uint64_t>::max();
    // The cast truncates, so 3.7 becomes 3; the checks above keep the value where the conversion
    // to uint64 is defined.
    return static_cast<std::uint64_t>(id);
}

void SampleStorage::allocate(sampleindexconfig& store, std::int64_t slotCount, std::int64_t valueCount)
{
    // Releasing first frees any earlier buffers and resets the store, so a reallocation starts
    // from fresh slots.
    release(store);
    slotCount = std::max<std::int64_t>(slotCount, 0);
    valueCount = std::max<std::int64_t>(valueCount, 0);
    if (slotCount > 0) {
        slots_ = std::make_unique<statsample[]>(static_cast<std::size_t>(slotCount));
        // All values live in one block. With 3 slots of 4 values it holds 12 doubles, and slot 2
        // starts at offset 8; make_unique value-initializes, so every value starts at 0.
        if (valueCount > 0) values_ = std::make_unique<double[]>(static_cast<std::size_t>(slotCount * valueCount));
        for (std::int64_t k = 0; k < slotCount; ++k) {
            slots_[k] = statsample{};
            slots_[k].values = values_ ? values_.get() + k * valueCount : nullptr;
        }
    }
    store.samples = slots_.get();
    store.maximumSamples = slotCount;
    // valuesLoaded is set even with no slots or no values, but loadedStore still rejects a store
    // whose slot array is null.
    store.valuesLoaded = true;
}

void SampleStorage::release(sampleindexconfig& store)
{
    store.samples = nullptr;
    store.maximumSamples = 0;
    store.valuesLoaded = false;
    slots_.reset();
    values_.reset();
}

SampleStores::SampleStores(std::int64_t valueCount) : valueCount_(std::max<std::int64_t>(valueCount, 0))
{
    // The empty sample's values point at a zeroed block of the value count, shared by every copy
    // of it.
    if (valueCount_ > 0) emptyValues_ = std::make_unique<double[]>(static_cast<std::size_t>(valueCount_));
    emptyValue_.values = emptyValues_.get();
}

sampleindexconfig* SampleStores::store(std::int64_t index)
{
    return isSampleStoreIndex(index) ? &index_[static_cast<std::size_t>(index)] : nullptr;
}

const sampleindexconfig* SampleStores::store(std::int64_t index) const
{
    return isSampleStoreIndex(index) ? &index_[static_cast<std::size_t>(index)] : nullptr;
}

sampleindexconfig* SampleStores::loadedStore(std::int64_t index)
{
    sampleindexconfig* st = store(index);
    return st && st->valuesLoaded && st->samples ? st : nullptr;
}

void SampleStores::allocate(std::int64_t index, std::int64_t slotCount)
{
    if (sampleindexconfig* st = store(index)) {
        // At least one slot is allocated, so an allocated store always has slot 0.
        storage_[static_cast<std::size_t>(index)].allocate(*st, std::max<std::int64_t>(slotCount, 1), valueCount_);
    }
}

void SampleStores::load(std::int64_t index, std::int64_t slotCount)
{
    sampleindexconfig* st = store(index);
    if (!st) return;
    allocate(index, slotCount);
    // The range table is read at the same index, so it needs an entry for every accepted store
    // index.
    st->interval = kSampleRanges[index].interval;
    st->historyIndex = kSampleRanges[index].historyIndex;
}

void SampleStores::release(std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) storage_[static_cast<std::size_t>(index)].release(*st);
}

void SampleStores::releaseAll()
{
    for (std::int64_t index = 0; index < kSampleStoreCount; ++index) release(index);
    // With the value count at 0, later allocations give slots without values and clear writes
    // none.
    valueCount_ = 0;
    emptyValue_.values = nullptr;
    emptyValues_.reset();
}

void SampleStores::clear(std::int64_t index, bool keepTimes)
{
    sampleindexconfig* st = store(index);
    if (!st || !st->samples) return;
    for (std::int64_t k = 0; k < st->maximumSamples; ++k) {
        statsample& slot = st->samples[k];
        slot.empty = 1;
        slot.sampleID = 0;
        if (!keepTimes) slot.time = 0;
        if (st->valuesLoaded && slot.values) std::fill_n(slot.values, valueCount_, 0.0);
    }
}

statsample* SampleStores::slots(std::int64_t index)
{
    sampleindexconfig* st = store(index);
    return st ? st->samples : nullptr;
}

statsample SampleStores::emptySample(double sampleID)
{
    // The one empty sample is rewritten on each call and returned by copy. Earlier copies keep
    // their id but share its values block.
    emptyValue_.empty = 1;
    emptyValue_.sampleID = sampleIDFromDouble(sampleID);
    return emptyValue_;
}

statsample SampleStores::sampleAtIndex(std::int64_t slot, std::int64_t index)
{
    sampleindexconfig* st = store(index);
    // This uses store, not loadedStore, so only a null slot array or an out-of-range slot gives
    // the empty sample with id 0.
    if (!st || !st->samples || slot < 0 || slot >= st->maximumSamples) return emptySample(0);
    return st->samples[slot];
}

statsample SampleStores::sampleWithIdentifier(double sampleID, std::int64_t index)
{
    if (sampleindexconfig* st = loadedStore(index)) {
        for (std::int64_t k = 0; k < st->maximumSamples; ++k) {
            // The stored unsigned id is compared exactly as a double, so a fractional id never
            // matches.
            if (static_cast<double>(st->samples[k].sampleID) == sampleID) return st->samples[k];
        }
    }
    return emptySample(sampleID);
}

sampleindexconfig SampleStores::sampleIndex(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    return st ? *st : sampleindexconfig{};
}

double SampleStores::newestID(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    return st && st->samples ? static_cast<double>(st->samples[0].sampleID) : 0;
}

double SampleStores::idForInterval(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    // This is the store-level id, set by writeSlot on slot 0 or by setSampleID, not a slot's own
    // id.
    return st ? st->sampleID : 0;
}

void SampleStores::setSampleID(double sampleID, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->sampleID = sampleID;
}

void SampleStores::setTime(double time, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->time = time;
}

void SampleStores::setNextTime(double nextTime, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->nextTime = nextTime;
}

void SampleStores::setUpdated(bool updated, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->updated = updated;
}

}  // namespace kvn
