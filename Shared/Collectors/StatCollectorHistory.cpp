// The collector's sampling loop and history tables: averages of the live samples over fixed ranges
// (an hour to a year), kept in SQLite tables named after the collector, trimmed, caught up after a
// pause and reloaded at start.
#include "Shared/Collectors/StatCollector.h"

#include "Platform/Logging/Log.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <algorithm>
#include <cmath>

namespace kvn {


namespace {

// Empty text passes, since all_of over no characters is true, so an empty prefix still yields
// table names made of the range prefix and the suffix alone.
bool isTableNamePart(std::string_view text)
{
    // Only ASCII letters, digits and underscores count; the test does not depend on the locale.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Only the first "%@" is replaced, and a format without one comes back unchanged; for example
// "CREATE TABLE %@ (...)" with table "hour_cpuhistory" gives "CREATE TABLE hour_cpuhistory (...)".
std::string withTable(const std::string& format, const std::string& table)
{
    std::string statement = format;
    const std::size_t at = statement.find("%@");
    if (at != std::string::npos) statement.replace(at, 2, table);
    return statement;
}

// A row's number, or nothing for NULL, text and anything else that is not a number.
std::optional<double> rowNumber(const Value& value)
{
    // Integer and real values both count; a number stored as text, such as "5", gives nothing.
    if (value.isInteger() || value.isReal()) return value.doubleValue();
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sampling loop.

void StatCollector::startLogging()
{
    // The block holds only a weak reference, so a collector destroyed before the main queue runs
    // it is skipped rather than kept alive.
    kvn::dispatch::mainQueue()->async([weak = weak_from_this()] {
        std::shared_ptr<StatCollector> self = weak.lock();
        if (!self) return;
        const double now = kvn::currentTime();
        sampleindexconfig& live = *self->stores_.store(0);
        // The first step lands on the next whole second, and the following if moves it one more
        // second when less than 0.1 s remains; for example now 100.95 gives 101, which is 0.05
        // away, so 102, while now 100.3 gives 101.
        live.nextTime = std::ceil(now);
        if (live.nextTime - now < 0.1) live.nextTime += 1.0;
        // Every start counts the sequence from 0 again.
        self->updateSequence_ = 0;
        self->scheduleNextStep();
    });
}

void StatCollector::scheduleNextStep()
{
    // A next time that has already passed is clamped to a delay of zero, so a late step runs at
    // once instead of being given a negative delay.
    const double delay = std::max(0.0, stores_.store(0)->nextTime - kvn::currentTime());
    kvn::dispatch::mainQueue()->after(delay, [weak = weak_from_this()] {
        if (std::shared_ptr<StatCollector> self = weak.lock()) self->updateSamplesAndLogging();
    });
}

void StatCollector::updateSamplesAndLogging()
{
    // A stopped collector takes no step; the finish block checks stopped_ again before it
    // schedules the next one.
    if (stopped_) return;
    // Without threaded updating, the measurement runs on the queue that called this, which is the
    // main queue when the step came from scheduleNextStep().
    if (!threadedUpdating()) {
        runLoggingStep();
        return;
    }
    // With threaded updating, the measurement runs on a global queue and runLoggingStep() hops
    // back to the main queue for the history upkeep.
    kvn::dispatch::globalQueue()->async([weak = weak_from_this()] {
        if (std::shared_ptr<StatCollector> self = weak.lock()) self->runLoggingStep();
    });
}

void StatCollector::runLoggingStep()
{
    sampleindexconfig& live = *stores_.store(0);
    // The live store is stamped with the scheduled whole second, not the actual time, so live
    // samples stay on a one-second grid even when the step runs late.
    live.time = live.nextTime;
    // When no measurement is wanted, the live sample id does not advance, but the history upkeep
    // and the next step's schedule below still happen.
    if (shouldUpdateStateForSequence(updateSequence_)) {
        live.sampleID += 1.0;
        updateStatsForSequence(updateSequence_);
    }
    auto finish = [weak = weak_from_this()] {
        std::shared_ptr<StatCollector> self = weak.lock();
        if (!self) return;
        self->updateHistory();
        if (self->loggingStepBlock_) self->loggingStepBlock_(*self);
        // The sequence advances on every step, whether or not a measurement was taken.
        self->updateSequence_ += 1;
        sampleindexconfig& store0 = *self->stores_.store(0);
        // The next step is normally one second later; if that time has already passed, or lies
        // more than 2 s ahead because the clock moved, it is reset to one second after the next
        // whole second. For example, next time 105 at now 110.4 gives ceil(110.4) + 1 = 112.
        store0.nextTime += 1.0;
        const double ahead = store0.nextTime - kvn::currentTime();
        if (ahead < 0 || ahead > 2.0) store0.nextTime = std::ceil(kvn::currentTime()) + 1.0;
        // cleanup() may have run during the step, so stopped_ is checked here again before
        // anything is scheduled.
        if (!self->stopped_) self->scheduleNextStep();
    };
    // On the non-threaded path the finish runs at once, inside the same main-queue call; otherwise
    // it is posted to the main queue.
    if (kvn::dispatch::mainQueue()->isCurrent()) {
        finish();
    } else {
        kvn::dispatch::mainQueue()->async(finish);
    }
}

bool StatCollector::startHistoryLogging(std::string path, const std::function<void()>& loadItems)
{
    // The database is looked up first, so a path with no database returns false before any of the
    // collector's state is changed.
    HistoryDatabaseItemRef database = databaseItemWithPath(path);
    if (!database) return false;
    // setDbpath() also clears the trim cutoffs, so cutoffs recorded for an earlier file do not
    // hold back the deletes on this one.
    setDbpath(std::move(path));
    // The stores must exist before rows are reloaded, because addSample() writes nothing into a
    // store that has no slots.
    loadHistoryStorages();
    prepareDatabase(false);
    // Only ranges 1 to 7 get their tables created here; range 8's tables come from
    // checkIfLongTermTablesExist(), which this method does not call.
    database->queryDatabase([this](SQLiteConnection& db) {
        for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) checkIfTablesExist(range, db, false);
    });
    // The items are made before the reload, because item rows whose uuid matches no item are
    // skipped.
    if (loadItems) loadItems();
    for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) {
        // The sample reload sets the range's sample id, and that id then bounds the rows the item
        // reload reads.
        loadPreviousSamplesAtIndex(range);
        loadPreviousSampleItemsAtIndex(range);
    }
    // This runs after the reload, so a range that got its next time from stored rows is left
    // alone, and only a range with no usable rows gets an empty first row.
    for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) checkNextTimeAtIndex(range);
    // Replaces any logging step block set before. Every second, each range is first caught up,
    // then trimmed, and all the rows queued during the step are committed in one go.
    setLoggingStepBlock([](StatCollector& collector) {
        for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) {
            collector.fillGapsAtIndex(range);
            collector.removeOldSamplesAtIndex(range);
        }
        collector.runDatabaseQueue();
    });
    startLogging();
    return true;
}

// The list is copied so that a delegate may add or remove delegates while being asked. Any
// delegate answering true is enough; false and nullopt both go on to the next delegate, so when
// delegates exist and none answers true, no measurement is taken.
bool StatCollector::shouldUpdateStateForSequence(std::int64_t sequence)
{
    if (delegates_.empty()) return true;
    const std::vector<StatCollectorDelegateRef> delegates = delegates_;
    for (const StatCollectorDelegateRef& delegate : delegates) {
        if (delegate->collectorShouldUpdateStateForSequence(*this, sequence).value_or(false)) return true;
    }
    return false;
}

// The base writes nothing; the step calls this before the logging step block, so an override runs
// ahead of the owner's upkeep.
void StatCollector::updateHistory()
{
    (void)automaticSampleUpdates_;  // history is written by the owner's upkeep, not here
}

// ---------------------------------------------------------------------------------------------
// Stores and table names.

std::int64_t StatCollector::historySlotCount(std::int64_t index)
{
    // Every other index, negative ones included, gets a single slot.
    switch (index) {
    case 0: return 6;    // an hour's step of 6 s over 1-s samples
    case 1: return 168;  // a week's step of 1008 s over 6-s samples
    case 2: return 365;  // a year's step of 52560 s over 144-s samples
    default: return 1;
    }
}

void StatCollector::loadHistoryStorages()
{
    // Set first, so historyStoragesLoaded() answers true once this method has run.
    historyStorages_ = true;
    // Indexes 0 to 7 are loaded: the live store and ranges 1 to 7. The store of range 8 is not
    // loaded here.
    for (std::int64_t index = 0; index <= kHistoryRangeCount; ++index) {
        sampleindexconfig& range = *stores_.store(index);
        // The range's sample counter is saved before the load and restored after it, so the
        // counter comes out unchanged whatever the load does to the store, and ids keep counting
        // from where they were.
        const double sampleID = range.sampleID;
        loadStorageAtIndex(index, historySlotCount(index));
        range.sampleID = sampleID;
        // Each item gets the same slot count as the collector for every store index.
        for (const StatCollectorItemRef& item : items_) item->loadStorageAtIndex(index, historySlotCount(index));
    }
}

void StatCollector::buildTableNames()
{
    // The names are built once and then cached, so changes made afterwards to the prefix or to the
    // storage type do not alter them.
    if (!dbTables_.empty()) return;
    // With a prefix that fails the check, every name stays empty, and tableAtIndex() and
    // itemTableAtIndex() then answer nullopt for every index.
    const bool validPrefix = isTableNamePart(dbTablePrefix_);
    // One entry is added per store index, empty ones included, so both vectors can be indexed
    // directly by store index.
    for (std::int64_t index = 0; index < kSampleStoreCount; ++index) {
        std::string samples;
        std::string items;
        // Index 0, the live store, never gets a table.
        if (index != 0 && validPrefix) {
            // For example, prefix "cpu" with range prefix "hour_" gives "hour_cpuhistory" for
            // storage type 1; storage type 2 gives "hour_cpuidhistory" for the samples and
            // "hour_cpuhistory" for the items. Range 8 drops the range prefix.
            const std::string range = index == 8 ? "" : kSampleRanges[index].tablePrefix;
            samples = range + dbTablePrefix_ + (storageType_ == 2 ? "idhistory" : "history");
            if (storageType_ == 2) items = range + dbTablePrefix_ + "history";
        }
        dbTables_.push_back(samples);
        dbTablesItems_.push_back(items);
    }
}

std::optional<std::string> StatCollector::tableAtIndex(std::int64_t index)
{
    // The index is checked before the cached vectors are indexed.
    if (!isSampleStoreIndex(index)) return std::nullopt;
    buildTableNames();
    const std::string& name = dbTables_[static_cast<std::size_t>(index)];
    return name.empty() ? std::nullopt : std::optional(name);
}

std::optional<std::string> StatCollector::itemTableAtIndex(std::int64_t index)
{
    if (!isSampleStoreIndex(index)) return std::nullopt;
    buildTableNames();
    const std::string& name = dbTablesItems_[static_cast<std::size_t>(index)];
    return name.empty() ? std::nullopt : std::optional(name);
}

// ---------------------------------------------------------------------------------------------
// Tables.

bool StatCollector::prepareDatabase(bool flag)
{
    // Only the first call opens the database and migrates; every later call returns `flag`
    // unchanged.
    if (preparedDatabase_) return flag;
    preparedDatabase_ = true;
    // The database is opened only when the path names one, but migrateDatabase() runs either way.
    if (HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_)) database->openIfNeeded();
    return migrateDatabase(flag);
}

bool StatCollector::createTables(std::int64_t index, SQLiteConnection& db, bool result, const char* idStatement,
    const char* statement)
{
    // A table is skipped when it has no name, when its statement is not a string, or when it
    // already exists. `result` is captured by reference and turns true only when a create
    // succeeds; a failed create leaves it as it was.
    auto create = [&](const std::optional<std::string>& table, const char* statementKey) {
        const Value& text = config_[statementKey];
        if (!table || !text.isString() || db.tableExists(*table)) return;
        if (db.executeUpdate(withTable(text.stringValue(), *table))) result = true;
    };
    // Storage type 2 creates the id table from the id statement and the item table from the plain
    // statement; storage type 1 has a single table, made from the plain statement.
    if (storageType_ == 2) {
        create(tableAtIndex(index), idStatement);
        create(itemTableAtIndex(index), statement);
    } else {
        create(tableAtIndex(index), statement);
    }
    return result;
}

bool StatCollector::checkIfTablesExist(std::int64_t index, SQLiteConnection& db, bool result)
{
    return createTables(index, db, result, "sqlCreateID", "sqlCreate");
}

bool StatCollector::checkIfLongTermTablesExist(std::int64_t index, SQLiteConnection& db, bool result)
{
    return createTables(index, db, result, "sqlCreateIDLong", "sqlCreateLong");
}

Value StatCollector::emptySampleWithIdentifier(double sampleID, double time)
{
    // The "empty" mark of 1 is copied into the slot by addSampleWithID(), and averagesForIndex()
    // skips empty slots, so a placeholder row never counts toward an average.
    Value sample = Value::dictionary({{"sample", Value::real(sampleID)}, {"time", Value::real(time)},
        {"empty", Value::integer(1)}});
    // Each configured key is set to 0 so that the insert's keys are present; without them the row
    // would be logged as missing a key and dropped. Keys that are not strings are ignored.
    for (const Value& key : config_["emptySampleKeys"].arrayValue()) {
        if (key.isString()) sample.set(key.stringValue(), Value::integer(0));
    }
    return sample;
}

void StatCollector::checkNextTimeAtIndex(std::int64_t index)
{
    sampleindexconfig* range = stores_.store(index);
    // Only a range that was never started is touched: no store, or a next time already set,
    // returns at once.
    if (!range || range->nextTime != 0) return;
    const double now = kvn::currentTime();
    // Range 8 aligns to the next multiple of 300 s that is at least 60 s away. For example, now
    // 1000 gives 1200, while now 1170 gives 1200, which is only 30 s away, so 1500.
    if (index == 8) {
        range->nextTime = std::ceil(now / 300) * 300;
        if (now + 60 > range->nextTime) range->nextTime += 300;
    } else {
        // The other ranges start one interval after the next whole second.
        range->nextTime = std::ceil(now) + range->interval;
    }
    // The range's time is set one interval before its next time, so the first fillGapsAtIndex()
    // step writes its row at the next time.
    range->time = range->nextTime - range->interval;
    range->sampleID = 0;
    // The placeholder row gets id 0 and is committed at once, outside the logging step.
    insertSampleIntoTableAtIndex(emptySampleWithIdentifier(0, range->time), index);
    runDatabaseQueue();
}

void StatCollector::fillGapsAtIndex(std::int64_t index)
{
    sampleindexconfig* range = stores_.store(index);
    // A range with time 0 (never started, or reset after a clock that ran a day ahead) is skipped,
    // and so is an interval that is not positive; the negated comparison also catches NaN.
    if (!range || range->time == 0 || !(range->interval > 0)) return;
    const double now = kvn::currentTime();
    // A range that is not yet due only keeps its gap flag set.
    if (!(now > range->nextTime)) {
        range->fillingGap = true;
        return;
    }
    // Steps older than `limit` would be trimmed anyway, as it lies 602 intervals back from now.
    const double limit = now - static_cast<double>(kHistoryRowsKept) * range->interval;
    // Steps older than the kept rows only advance the clock: count them past at once, so that a
    // clock years behind costs no more than the rows that are written.
    if (index != 8 && range->nextTime < limit) {
        // For example, interval 6 and now 10000 give limit 6388. A next time of 1000 skips
        // floor(5388 / 6) = 898 steps: the sample id grows by 898, and the next time becomes 6388,
        // with time 6382.
        const double skipped = std::floor((limit - range->nextTime) / range->interval);
        if (skipped > 0) {
            range->sampleID += skipped;
            range->nextTime += skipped * range->interval;
            range->time = range->nextTime - range->interval;
        }
    }
    // The loop runs at least once, since the range is due, and it stops once the next time is no
    // longer behind now.
    do {
        range->sampleID += 1;
        range->time = range->nextTime;
        range->nextTime = range->time + range->interval;
        range->fillingGap = true;
        // Only steps at or after the limit are written, and range 8 writes every step. Before each
        // row is built, the items get the range's time, next time and id, so their history maps
        // carry the same sample number.
        if (index == 8 || !(range->time < limit)) {
            for (const StatCollectorItemRef& item : items_) {
                item->setTime(range->time, index);
                item->setNextTime(range->nextTime, index);
                item->setSampleID(range->sampleID, index);
            }
            insertSampleWithIndex(index);
        }
    } while (now > range->nextTime);
    range->fillingGap = true;
}

void StatCollector::insertSampleWithIndex(std::int64_t index)
{
    const sampleindexconfig* range = stores_.store(index);
    if (!range) return;
    // Storage type 2 gives the items' history maps and storage type 1 the collector's averages;
    // anything that is not a map is dropped.
    Value sample = historySampleForIndex(index);
    if (!sample.isDictionary()) return;
    // Each item entry is stamped with the range's sample id, so the item rows share their sample's
    // number.
    if (sample["items"].isArray()) {
        for (Value& item : sample.mutableDictionary()["items"].mutableArray()) {
            item.set("sample", Value::real(range->sampleID));
        }
    }
    // The range's id and time replace whatever the history sample held; the averages, for example,
    // carry the current time.
    sample.set("sample", Value::real(range->sampleID));
    sample.set("time", Value::real(range->time));

    if (index == 8) {
        addLongTermSample(sample);
    } else {
        // Storage type 2 keeps only the id and time in the collector's store; each item then gets
        // its own copy of its entry with the same id and time.
        addSample(sample, index);
        if (storageType_ == 2) {
            for (const Value& entry : sample["items"].arrayValue()) {
                // With `temporary` false, an entry whose uuid gives no item is skipped.
                StatCollectorItemRef item = itemWithKeyTemporary(entry["uuid"], false);
                if (!item) continue;
                Value itemSample = entry;
                itemSample.set("sample", sample["sample"]);
                itemSample.set("time", sample["time"]);
                item->addSample(itemSample, index);
            }
        }
    }
    // The rows are queued after the in-memory stores are updated, and they are written at the next
    // runDatabaseQueue().
    insertSampleIntoTableAtIndex(sample, index);
}

void StatCollector::insertSampleIntoTableAtIndex(const Value& sample, std::int64_t index)
{
    // A range without a sample table queues nothing, not even item rows.
    const std::optional<std::string> table = tableAtIndex(index);
    if (!table) return;
    // Range 8 uses the "...Long" key when the configuration has it, and otherwise falls back to
    // the plain key.
    auto statementFor = [&](const char* key, const char* longKey) -> const Value& {
        if (index == 8 && config_.contains(longKey)) return config_[longKey];
        return config_[key];
    };
    // The row's arguments, in the insert's order; nothing when one is missing.
    auto arguments = [this](const Value& row, const Value& keys, const char* what) -> std::optional<kvn::ValueArray> {
        kvn::ValueArray args;
        for (const Value& key : keys.arrayValue()) {
            if (!row.contains(key.stringValue())) {
                KVN_LOG("{} - missing {}key - '{}'", description_, what, key.stringValue());
                return std::nullopt;
            }
            args.push_back(row[key.stringValue()]);
        }
        return args;
    };

    // Range 8 is written to the long-term file and the other ranges to the history file.
    HistoryDatabaseItemRef database = databaseItemWithPath(index == 8 ? dbpathLong_ : dbpath_);
    if (!database) return;
    const Value& statement = statementFor("sqlInsert", "sqlInsertLong");
    // The arguments are checked even when no insert statement is configured; in that case the row
    // is simply not queued.
    if (std::optional<kvn::ValueArray> args = arguments(sample, statementFor("sqlInsertKeys", "sqlInsertKeysLong"), "")) {
        if (statement.isString()) database->addItem({*table, statement.stringValue(), std::move(*args)});
    }

    const std::optional<std::string> itemTable = itemTableAtIndex(index);
    // Item rows exist only for storage type 2.
    if (storageType_ != 2 || !itemTable) return;
    const Value& itemStatement = statementFor("sqlInsertItem", "sqlInsertItemLong");
    const Value& itemKeys = statementFor("sqlInsertItemKeys", "sqlInsertItemKeysLong");
    if (!itemStatement.isString()) return;
    for (const Value& item : sample["items"].arrayValue()) {
        // Item entries marked empty get no row.
        if (item["empty"].boolValue()) continue;
        if (std::optional<kvn::ValueArray> args = arguments(item, itemKeys, "item ")) {
            database->addItem({*itemTable, itemStatement.stringValue(), std::move(*args)});
        }
    }
}

void StatCollector::removeOldSamplesAtIndex(std::int64_t index)
{
    const sampleindexconfig* range = stores_.store(index);
    if (!range) return;
    // For example, sample id 1000 gives cutoff 398, so the rows 398 to 1000 remain: 603 rows, the
    // same count that samplesFromTable() reads back.
    const double cutoff = range->sampleID - static_cast<double>(kHistoryRowsKept);
    double& trimmed = trimmedBelow_[static_cast<std::size_t>(index)];
    // A negative cutoff means fewer than 602 rows lie below the current one, so there is nothing
    // to trim. A cutoff equal to the last one queued means the range has not stepped since, which
    // happens on most of the loop's one-second steps.
    if (cutoff < 0 || (cutoff == trimmed && cutoff > 0)) return;  // those rows are gone already
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_);
    if (!database) return;
    // The cutoff is recorded only once a database exists, so a missing database means the trim is
    // tried again on a later step.
    trimmed = cutoff;
    // Storage type 2 trims the item table too, by the same sample cutoff.
    for (const std::optional<std::string>& table : {tableAtIndex(index), storageType_ == 2 ? itemTableAtIndex(index) : std::nullopt}) {
        if (table) database->addItem({*table, "DELETE FROM %@ WHERE sample < ?", {Value::real(cutoff)}});
    }
}

void StatCollector::runDatabaseQueue()
{
    // With the database disabled, nothing is committed.
    if (!databaseEnabled_) return;
    // Only the history file is committed; rows queued for the long-term file are not committed
    // here.
    if (HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_)) database->commit();
}

// ---------------------------------------------------------------------------------------------
// Reading tables back.

Value StatCollector::samplesFromTable(const std::optional<std::string>& table)
{
    // The table name is put straight into the SQL. It comes from buildTableNames(), whose prefix
    // passes isTableNamePart().
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_);
    if (!table || !database) return {};
    std::vector<Value> rows;
    database->queryDatabase([&](SQLiteConnection& db) {
        // 603 rows is the current sample plus the 602 that removeOldSamplesAtIndex() keeps.
        rows = db.executeQuery("SELECT * FROM " + *table + " ORDER BY sample DESC LIMIT 603");
    });
    // The rows are reversed to oldest first, because addSample() rejects an id that is not above
    // the newest stored one, so rows fed newest first would all be dropped but one.
    std::reverse(rows.begin(), rows.end());
    return Value(kvn::ValueArray(std::move(rows)));
}

Value StatCollector::samplesFromTable(const std::optional<std::string>& table, double sampleID)
{
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_);
    if (!table || !database) return {};
    // The lower bound is truncated and clamped to 0 through 2147483647 before it is bound as an
    // integer. For example, sample id 1000 gives 398, and sample id 100 gives -502, which becomes
    // 0.
    double lower = std::trunc(sampleID - static_cast<double>(kHistoryRowsKept));
    lower = std::clamp(lower, 0.0, 2147483647.0);
    std::vector<Value> rows;
    database->queryDatabase([&](SQLiteConnection& db) {
        rows = db.executeQuery("SELECT * FROM " + *table + " WHERE sample <= ? AND sample >= ? ORDER BY sample ASC",
            {Value::real(sampleID), Value::integer(static_cast<std::int64_t>(lower))});
    });
    return Value(kvn::ValueArray(std::move(rows)));
}

Value StatCollector::lastLongTermSample()
{
    // Range 8 is read from the long-term file.
    const std::optional<std::string> table = tableAtIndex(8);
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpathLong_);
    if (!table || !database) return {};
    std::vector<Value> rows;
    database->queryDatabase([&](SQLiteConnection& db) {
        rows = db.executeQuery("SELECT * FROM " + *table + " ORDER BY sample DESC LIMIT 1");
    });
    return rows.empty() ? Value() : rows.front();
}

void StatCollector::loadPreviousSamplesAtIndex(std::int64_t index)
{
    sampleindexconfig* range = stores_.store(index);
    if (!range) return;
    // The limit is computed once, so the check and the delete use the same moment.
    const double dayAhead = kvn::currentTime() + 86400;
    Value rows = samplesFromTable(tableAtIndex(index));
    // Rows stamped more than a day ahead were written while the clock was wrong. Left in place they
    // would be the newest rows at every start, and the numbers written from now on would run into
    // theirs: they go, and the range goes on after the newest row that remains (or starts again).
    const kvn::ValueArray& stored = rows.arrayValue();
    // Only rows with a numeric sample count. A time that is not a number reads 0 and never counts
    // as ahead.
    const bool wrongClock = std::any_of(stored.begin(), stored.end(), [dayAhead](const Value& row) {
        return rowNumber(row["sample"]) && rowNumber(row["time"]).value_or(0) > dayAhead;
    });
    if (wrongClock) {
        if (HistoryDatabaseItemRef database = databaseItemWithPath(dbpath_)) {
            database->queryDatabase([&](SQLiteConnection& db) {
                // Both tables of the range are cleaned; for storage type 1 the item table is
                // nullopt and skipped.
                for (const std::optional<std::string>& table : {tableAtIndex(index), itemTableAtIndex(index)}) {
                    if (!table) continue;
                    (void)db.executeUpdate("DELETE FROM " + *table + " WHERE time > ?", {Value::real(dayAhead)});
                }
            });
        }
        // The rows are read again so that the loop below sees only the rows that remain.
        rows = samplesFromTable(tableAtIndex(index));
    }
    // The rows come oldest first, so after the loop the range's id and time are those of the
    // newest row. The id and time are set even for a row that addSample() rejected.
    for (const Value& row : rows.arrayValue()) {
        const std::optional<double> sample = rowNumber(row["sample"]);
        const std::optional<double> time = rowNumber(row["time"]);
        if (!sample || !time) continue;  // a row that is not ours
        addSample(row, index);
        range->sampleID = *sample;
        range->time = *time;
    }
    // A time still more than a day ahead can remain when there was no database to delete from. The
    // range then starts again, and otherwise it resumes one interval after the newest row, with
    // fillGapsAtIndex() catching up the time since.
    if (range->time > 0) {
        if (range->time > dayAhead) {
            range->time = 0;  // a clock that ran a day ahead: start the range again
        } else {
            range->nextTime = range->time + range->interval;
        }
    }
}

void StatCollector::loadPreviousSampleItemsAtIndex(std::int64_t index)
{
    const sampleindexconfig* range = stores_.store(index);
    if (!range) return;
    // The item rows read are those of samples id - 602 to id, the window the sample reload just
    // set.
    const Value rows = samplesFromTable(itemTableAtIndex(index), range->sampleID);
    for (const Value& row : rows.arrayValue()) {
        // A row without a numeric sample and time, or whose uuid gives no item, is skipped.
        if (!rowNumber(row["sample"]) || !rowNumber(row["time"])) continue;
        StatCollectorItemRef item = itemWithKeyTemporary(row["uuid"], false);
        if (!item) continue;
        Value sample = row;
        if (!rowNumber(sample["value"])) sample.set("value", Value::real(0));  // NULL or text reads 0
        item->addSample(sample, index);
    }
    // Every item is marked loaded, even one with no rows, so loadPreviousSamplesForItem() will not
    // mark it as loading afterwards.
    for (const StatCollectorItemRef& item : items_) item->setLoadedHistory(true);
}

// ---------------------------------------------------------------------------------------------
// The collector's own samples and averages.

double StatCollector::sampleIDFromMap(const Value& sample) const
{
    // When several configured keys are present, the last one in the array wins; with none present
    // the id is 0, which addSample() reads as "next after the newest".
    double id = 0;
    for (const Value& key : config_["addSampleIDKeys"].arrayValue()) {
        if (sample.contains(key.stringValue())) id = sample[key.stringValue()].doubleValue();
    }
    return id;
}

void StatCollector::addSample(const Value& sample, std::int64_t index)
{
    sampleindexconfig* range = stores_.store(index);
    // A store that is missing, has no slots, or holds none takes nothing.
    if (!range || !range->samples || range->maximumSamples < 1) return;
    // Storage type 2 shifts only the ids and times down one slot, dropping the oldest, and writes
    // the new id and time into slot 0, with no check against the newest id.
    if (storageType_ == 2) {
        for (std::int64_t k = range->maximumSamples - 1; k > 0; --k) {
            range->samples[k].sampleID = range->samples[k - 1].sampleID;
            range->samples[k].time = range->samples[k - 1].time;
        }
        range->samples[0].sampleID = sampleIDFromDouble(sample["sample"].doubleValue());
        range->samples[0].time = sample["time"].doubleValue();
        return;
    }
    // For example, with newest id 41, a map without an id becomes 42, while a map carrying 41 or
    // less is rejected, as is any id below 1.
    double id = sampleIDFromMap(sample);
    const double newest = static_cast<double>(range->samples[0].sampleID);
    if (id == 0) id = newest + 1;
    if (!(id >= 1) || !(id > newest)) return;
    addSampleWithID(sample, index, id);
}

// Same check against slot 0's id, but the values are written into the given slot without shifting
// the store.
void StatCollector::addSample(const Value& sample, std::int64_t index, std::int64_t slot)
{
    sampleindexconfig* range = stores_.store(index);
    if (!range || !range->samples || range->maximumSamples < 1) return;
    double id = sampleIDFromMap(sample);
    const double newest = static_cast<double>(range->samples[0].sampleID);
    if (id == 0) id = newest + 1;
    if (!(id >= 1) || !(id > newest)) return;
    addSampleWithID(sample, index, id, slot);
}

void StatCollector::addSampleWithID(const Value& sample, std::int64_t index, double sampleID)
{
    sampleindexconfig* range = stores_.store(index);
    if (!range || !range->samples) return;
    // PushSamples is called on the store before the write lands in slot 0, the slot whose id
    // addSample() compares against.
    PushSamples(range->samples, sampleValueCount_, range->maximumSamples);
    addSampleWithID(sample, index, sampleID, 0);
}

void StatCollector::addSampleWithID(const Value& sample, std::int64_t index, double sampleID, std::int64_t slot)
{
    sampleindexconfig* range = stores_.store(index);
    // A slot outside the store writes nothing.
    if (!range || !range->samples || slot < 0 || slot >= range->maximumSamples) return;
    statsample& target = range->samples[slot];
    // addSampleMap maps sample keys to value indexes: -1 means the slot's time, indexes 0 to count
    // - 1 mean a value, and any other index is ignored. For example, {"load": 2} puts the sample's
    // "load" into values[2].
    for (const auto& [name, mapped] : config_["addSampleMap"].dictionaryValue()) {
        if (!sample.contains(name)) continue;
        const std::int64_t valueIndex = mapped.integerValue();
        if (valueIndex == -1) {
            target.time = sample[name].doubleValue();
        } else if (valueIndex >= 0 && valueIndex < sampleValueCount_ && target.values) {
            target.values[valueIndex] = sample[name].doubleValue();
        }
    }
    // An explicit "time" key wins over a time set through the map.
    if (sample.contains("time")) target.time = sample["time"].doubleValue();
    // The empty mark is kept, so a reloaded placeholder row stays out of the averages; a sample
    // without the key counts as not empty.
    target.empty = sample.contains("empty") ? static_cast<std::int32_t>(sample["empty"].integerValue()) : 0;
    target.sampleID = sampleIDFromDouble(sampleID);
}

Value StatCollector::averagesForIndex(std::int64_t index)
{
    const sampleindexconfig* range = stores_.store(index);
    // A range averages the store named by its historyIndex, not its own store.
    const sampleindexconfig* source = range ? stores_.store(range->historyIndex) : nullptr;
    std::vector<double> sums(static_cast<std::size_t>(sampleValueCount_), 0.0);
    std::int64_t counted = 0;
    if (range && source && source->samples) {
        // The window is (time - interval, time], stretched by 0.99 s when the source is the live
        // store. For example, range time 120 with interval 6 gives start 114 and end 120.99, so
        // live slots stamped 115 to 120 count.
        const double start = range->time - range->interval;
        const double end = range->time + (range->historyIndex == 0 ? 0.99 : 0);
        for (std::int64_t k = 0; k < source->maximumSamples; ++k) {
            const statsample& slot = source->samples[k];
            // Slots run newest first, so the first slot at or before the start ends the scan. A
            // start of 0 or below scans every slot.
            if (start > 0 && slot.time <= start) break;
            // Empty slots, slots without values and slots newer than the window are skipped, but
            // the scan goes on past them.
            if (slot.empty != 0 || !slot.values || (start > 0 && slot.time > end)) continue;
            for (std::int64_t v = 0; v < sampleValueCount_; ++v) sums[static_cast<std::size_t>(v)] += slot.values[v];
            ++counted;
        }
    }
    // "empty" is true when no slot counted, and then every average is 0. The time here is the
    // current time, which insertSampleWithIndex() replaces.
    Value averages = Value::dictionary({{"empty", counted == 0}, {"time", Value::real(kvn::currentTime())}});
    // sampleKeys maps output names to value indexes; an index outside the sample's values is left
    // out.
    for (const auto& [key, valueIndex] : config_["sampleKeys"].dictionaryValue()) {
        const std::int64_t v = valueIndex.integerValue();
        if (v < 0 || v >= sampleValueCount_) continue;
        averages.set(key, Value::real(counted == 0 ? 0 : sums[static_cast<std::size_t>(v)] / static_cast<double>(counted)));
    }
    return averages;
}

Value StatCollector::historyItemForIndex(std::int64_t index)
{
    return averagesForIndex(index);
}

Value StatCollector::historyItemsForIndex(std::int64_t index)
{
    Value items = Value::array();
    for (const StatCollectorItemRef& item : items_) {
        // Temporary items and items marked nohistory are left out, and so is a null history map.
        if (item->temporary() || item->nohistory()) continue;
        Value history = item->historyItemForIndex(index);
        if (!history.isNull()) items.append(std::move(history));
    }
    return Value::dictionary({{"items", std::move(items)}, {"empty", Value::integer(0)}});
}

Value StatCollector::historySampleForIndex(std::int64_t index)
{
    return storageType_ == 2 ? historyItemsForIndex(index) : historyItemForIndex(index);
}

// ---------------------------------------------------------------------------------------------
// One item's history on request, threshold tests, the selection key and the loaded-history notice.

void StatCollector::loadPreviousSamplesForItem(const StatCollectorItemRef& item, const LoadedSamplesReply&)
{
    // The item is only marked as loading: no rows are read and the reply is never called.
    if (item && !item->loadingHistory() && !item->loadedHistory()) item->setLoadingHistory(true);
}

void StatCollector::loadPreviousSamplesForItemFull(const StatCollectorItemRef& item, const LoadedSamplesReply& reply)
{
    loadPreviousSamplesForItem(item, reply);
}

bool StatCollector::indexesBelowValueForTime(std::span<const std::int64_t> indexes, double value, double window)
{
    // The live store is tested against the current time, with `window` counting seconds back from
    // now.
    return SamplesPassThreshold(stores_.loadedStore(0), sampleValueCount_, indexes, value, window, ThresholdSide::below,
        kvn::currentTime());
}

bool StatCollector::indexesAboveValueForTime(std::span<const std::int64_t> indexes, double value, double window)
{
    return SamplesPassThreshold(stores_.loadedStore(0), sampleValueCount_, indexes, value, window, ThresholdSide::above,
        kvn::currentTime());
}

namespace {

std::vector<std::string> selectionParts(const std::string& selection)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    // Splits on every '|' and keeps empty parts: "a||b" gives "a", "", "b", and "" gives a single
    // empty part.
    for (std::size_t bar; (bar = selection.find('|', from)) != std::string::npos; from = bar + 1) {
        parts.push_back(selection.substr(from, bar - from));
    }
    parts.push_back(selection.substr(from));
    return parts;
}

std::string joinedSelection(const std::vector<std::string>& parts)
{
    std::string joined;
    for (const std::string& part : parts) {
        // The bar is skipped by comparing addresses with the first element, so equal strings later
        // in the list still get their bar.
        if (&part != &parts.front()) joined += '|';
        joined += part;
    }
    return joined;
}

}  // namespace

void StatCollector::addSelectionKeyItem(const std::string& key)
{
    // With no selection yet, the key becomes the whole selection as it is.
    if (selectionKey_.empty()) {
        selectionKey_ = key;
        return;
    }
    std::vector<std::string> parts = selectionParts(selectionKey_);
    // A key already present is not added twice: for example, "a|b" plus "b" stays "a|b", and plus
    // "c" becomes "a|b|c".
    if (std::find(parts.begin(), parts.end(), key) == parts.end()) parts.push_back(key);
    selectionKey_ = joinedSelection(parts);
}

void StatCollector::removeSelectionKeyItem(const std::string& key)
{
    if (selectionKey_.empty()) return;
    std::vector<std::string> parts = selectionParts(selectionKey_);
    // Every part equal to the key is removed; removing the last one leaves an empty selection.
    std::erase(parts, key);
    selectionKey_ = joinedSelection(parts);
}

void StatCollector::itemLoadedValues(StatCollectorItem& item)
{
    // The list is copied so that a delegate may add or remove delegates during the notice.
    const std::vector<StatCollectorDelegateRef> delegates = delegates_;
    for (const StatCollectorDelegateRef& delegate : delegates) delegate->collectorLoadedValueForItem(*this, item);
}

}  // namespace kvn
