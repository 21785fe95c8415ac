#include "Shared/Collectors/StatSample.h"

#include <algorithm>
#include <cmath>
#include <limits>

void PushSamples(statsample* slots, std::int64_t valueCount, std::int64_t slotCount)
{
    if (!slots || slotCount < 2) return;
    for (std::int64_t k = slotCount - 1; k >= 1; --k) {
        statsample& to = slots[k];
        const statsample& from = slots[k - 1];
        if (valueCount > 0 && to.values && from.values) std::copy_n(from.values, valueCount, to.values);
        to.empty = from.empty;
        to.sampleID = from.sampleID;
        to.time = from.time;
    }
}

std::uint64_t sampleIDFromDouble(double id)
{
    if (!(id >= 1)) return 0;  // negative, zero, fractions and NaN
    constexpr double limit = 18446744073709551616.0;  // 2^64
    if (id >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(id);
}

void SampleStorage::allocate(sampleindexconfig& store, std::int64_t slotCount, std::int64_t valueCount)
{
    release(store);
    slotCount = std::max<std::int64_t>(slotCount, 0);
    valueCount = std::max<std::int64_t>(valueCount, 0);
    if (slotCount > 0) {
        slots_ = std::make_unique<statsample[]>(static_cast<std::size_t>(slotCount));
        if (valueCount > 0) values_ = std::make_unique<double[]>(static_cast<std::size_t>(slotCount * valueCount));
        for (std::int64_t k = 0; k < slotCount; ++k) {
            slots_[k] = statsample{};
            slots_[k].values = values_ ? values_.get() + k * valueCount : nullptr;
        }
    }
    store.samples = slots_.get();
    store.maximumSamples = slotCount;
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
