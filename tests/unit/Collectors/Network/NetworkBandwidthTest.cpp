// Bandwidth windows on virtual time with injected counters, written to a real SQLite file.
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include "support/TempDir.h"

#include "Shared/Database/SQLiteConnection.h"

#include <gtest/gtest.h>

#include <linux/if.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

using kvn::HistoryDatabaseController;
using kvn::NetworkStatCollectorMac;
using kvn::SQLiteConnection;
using kvn::Value;
namespace net = kvn::net;

namespace {

double gNow = 0;
double virtualNow()
{
    return gNow;
}

// 12:00 UTC of some day, a multiple of 600 s.
constexpr double kNoon = 1'765'800'000;
static_assert(static_cast<long long>(kNoon) % 600 == 0);

constexpr int kEth = 2;
constexpr int kWlan = 3;

struct Row {
    double start, end;
    std::int64_t interface, network;
    double upload, download;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << std::fixed << "[" << r.start - kNoon << ", " << r.end - kNoon << "] if " << r.interface << " net "
              << r.network << " up " << r.upload << " down " << r.download;
}

struct Bandwidth {
    kvn::test::TempDir dir;
    kvn::dispatch::ManualScheduler clock;
    kvn::DynamicStore store;
    net::InterfaceTable table;
    std::vector<net::LinkCounters> counters;
    std::shared_ptr<NetworkStatCollectorMac> collector;
    std::string path = dir.file("bandwidth.db");

    // With `announced`, the collector follows the links by `links` (its readings of every link) and
    // `changes` (the announcements since its last call; `lost` says some were dropped).
    std::vector<net::LinkState> links;
    std::vector<net::LinkState> changes;
    bool lost = false;

    explicit Bandwidth(double start = kNoon + 10, bool prepare = true, bool announced = false)
    {
        gNow = start;
        kvn::setCurrentTimeSourceForTesting(&virtualNow);
        auto snapshot = std::make_shared<net::Snapshot>();
        for (auto [index, name] : {std::pair{1, "lo"}, std::pair{kEth, "eth0"}, std::pair{kWlan, "wlan0"}}) {
            net::Link l;
            l.index = index;
            l.name = name;
            l.flags = IFF_UP | IFF_LOWER_UP | (index == 1 ? IFF_LOOPBACK : 0);
            snapshot->links[index] = l;
        }
        table.publish(snapshot);
        store.setValues({{"Setup:/Network/Global/IPv4", Value::dictionary({{"ServiceOrder", Value::array()}})}});
        NetworkStatCollectorMac::Sources p;
        p.store = &store;
        p.table = &table;
        p.readCounters = [this](std::vector<net::LinkCounters>& out) {
            out = counters;
            return true;
        };
        if (announced) {
            p.readLinks = [this](std::vector<net::LinkState>& out) {
                out = links;
                return true;
            };
            p.readLinkChanges = [this](std::vector<net::LinkState>& out) {
                out = std::move(changes);
                changes.clear();
                return !std::exchange(lost, false);
            };
        }
        collector = std::make_shared<NetworkStatCollectorMac>(std::move(p));
        if (prepare) open();
    }
    ~Bandwidth()
    {
        kvn::setCurrentTimeSourceForTesting(nullptr);
        HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(path);
    }
    bool open()
    {
        collector->bandwidthDataasePath = path;
        bool created = collector->prepareBandwidthDatabase();
        collector->bandwidthMonitoringEnabled = true;
        collector->prepareBandwidthMonitoring();
        return created;
    }
    // One counter pass at `at` (seconds after noon): eth0 and wlan0 with (up, down) counters.
    void pass(double at, std::pair<double, double> eth, std::pair<double, double> wlan = {0, 0})
    {
        gNow = kNoon + at;
        counters = {{1, 5, 5}, {kEth, std::uint64_t(eth.second), std::uint64_t(eth.first)},
            {kWlan, std::uint64_t(wlan.second), std::uint64_t(wlan.first)}};
        collector->updateStats();
    }
    void joined(std::optional<std::string> bssid, std::optional<std::string> name = "Home")
    {
        collector->wifiMap["wlan0"] = {std::move(bssid), std::move(name)};
    }
    // Runs the writes queued so far (rows are written off the caller's queue).
    void settle() { clock.runPending(); }
    std::vector<Value> query(const char* sql)
    {
        settle();
        SQLiteConnection db(path);
        if (!db.open()) return {};
        return db.executeQuery(sql);
    }
    std::vector<Row> rows()
    {
        std::vector<Row> out;
        for (const Value& r : query("select * from bandwidth_samples order by sample")) {
            out.push_back({r["start"].doubleValue(), r["end"].doubleValue(), r["interface"].integerValue(),
                r["network"].integerValue(), r["upload"].doubleValue(), r["download"].doubleValue()});
        }
        return out;
    }
    std::int64_t interfaceID(const char* name)
    {
        for (const Value& r : query("select * from bandwidth_interface_map")) {
            if (r["interface"].stringValue() == name) return r["identifier"].integerValue();
        }
        return -2;
    }
};

}  // namespace

TEST(NetworkBandwidthTest, TablesAreCreatedAsSpecifiedAndOlderFilesGainTheirColumns)
{
    {
        Bandwidth b(kNoon, false);
        EXPECT_TRUE(b.open());
        std::map<std::string, std::string> sql;
        for (const Value& r : b.query("select name, sql from sqlite_master where type = 'table'")) {
            sql[r["name"].stringValue()] = r["sql"].stringValue();
        }
        EXPECT_EQ(sql["bandwidth_wifi_map"],
            "CREATE TABLE bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, bssid text NOT NULL, name text)");
        EXPECT_EQ(sql["bandwidth_interface_map"],
            "CREATE TABLE bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)");
        EXPECT_EQ(sql["bandwidth_samples"],
            "CREATE TABLE bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, end double "
            "NOT NULL, interface INTEGER NOT NULL, network INTEGER NOT NULL DEFAULT -1, upload double NOT NULL DEFAULT 0, "
            "download double NOT NULL DEFAULT 0)");
        EXPECT_FALSE(b.collector->prepareBandwidthDatabase()) << "nothing is created twice";
    }
    // An older file: no name column, no network column, and rows whose identifiers must be kept.
    Bandwidth b(kNoon, false);
    {
        SQLiteConnection db(b.path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.executeUpdate("create table bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, bssid text NOT NULL)"));
        ASSERT_TRUE(db.executeUpdate("create table bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)"));
        ASSERT_TRUE(db.executeUpdate("create table bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, end double NOT NULL, interface INTEGER NOT NULL, upload double NOT NULL DEFAULT 0, download double NOT NULL DEFAULT 0)"));
        ASSERT_TRUE(db.executeUpdate("insert into bandwidth_interface_map (identifier, interface) values (7, 'wlan0')"));
        ASSERT_TRUE(db.executeUpdate("insert into bandwidth_wifi_map (identifier, bssid) values (4, 'aa:bb:cc:dd:ee:ff')"));
        ASSERT_TRUE(db.executeUpdate("insert into bandwidth_wifi_map (identifier, bssid) values (5, x'0102')"));
        ASSERT_TRUE(db.executeUpdate("insert into bandwidth_samples (start, end, interface) values (1, 2, 7)"));
    }
    EXPECT_FALSE(b.open());
    auto old = b.query("select * from bandwidth_samples");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0]["network"].integerValue(), -1);
    EXPECT_EQ(b.collector->identifierForInterface("wlan0"), 7);
    EXPECT_EQ(b.collector->bandwidthWifiMap.size(), 1u) << "the row whose BSSID is not text is passed over";
    EXPECT_EQ(b.collector->identifierForBSSID("aa:bb:cc:dd:ee:ff", "Other"), 4);
    EXPECT_GT(b.collector->identifierForBSSID("aa:bb:cc:dd:ee:00", "New"), 5);
    EXPECT_GT(b.collector->identifierForInterface("eth0"), 7);
}

TEST(NetworkBandwidthTest, ABrokenFileLeavesTheCollectorRunningWithoutIdentifiers)
{
    for (const char* kind : {"folder", "garbage"}) {
        Bandwidth b(kNoon + 10, false);
        if (std::string(kind) == "folder") {
            std::filesystem::create_directory(b.path);
        } else {
            std::ofstream(b.path) << std::string(4096, 'x');
        }
        EXPECT_FALSE(b.open()) << kind;
        b.pass(20, {1000, 1000});
        b.pass(30, {1000, 900000});
        b.pass(610, {1000, 900000});
        EXPECT_EQ(b.collector->bandwidthItems.at("eth0").interfaceIdentifier, -1) << kind;
        EXPECT_TRUE(b.collector->bandwidthInterfaceMap.empty()) << kind << ": a failed insert is not cached";
        b.collector->saveBandwidth();
    }
}

TEST(NetworkBandwidthTest, OnlyWindowsAboveTheThresholdAreWrittenAndResetsAreCounted)
{
    Bandwidth b;
    b.pass(20, {0, 1'000'000}, {5000, 0});
    b.pass(100, {0, 1'102'400}, {5000, 102'401});
    // A counter reset on wlan0 (900000 then 100) keeps what was counted and goes on from 100.
    b.pass(200, {0, 1'102'400}, {900'000, 102'401});
    b.pass(300, {0, 1'102'400}, {100, 102'401});
    b.pass(400, {0, 1'102'400}, {50'100, 102'401});
    EXPECT_DOUBLE_EQ(b.collector->bandwidthItems.at("wlan0").upload(), 900'000 - 5000 + 50'000);
    b.pass(601, {0, 1'102'400}, {50'100, 102'401});

    const std::int64_t eth = b.interfaceID("eth0");
    const std::int64_t wlan = b.interfaceID("wlan0");
    EXPECT_NE(eth, wlan);
    // eth0 moved exactly 102400 bytes down: no row. wlan0 moved 102401 down and 945000 up.
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 600, wlan, -1, 945'000, 102'401}}));
    EXPECT_DOUBLE_EQ(b.collector->nextBandwidthUpdateTime, kNoon + 1200);
    EXPECT_DOUBLE_EQ(b.collector->bandwidthItems.at("eth0").start, kNoon + 600);
    EXPECT_DOUBLE_EQ(b.collector->bandwidthItems.at("eth0").end, kNoon + 1200);

    // A steady pass inside a window runs no statement.
    const std::uint64_t before = SQLiteConnection::statementCount();
    b.pass(700, {0, 1'102'500}, {50'100, 102'401});
    EXPECT_EQ(SQLiteConnection::statementCount(), before);
}

TEST(NetworkBandwidthTest, WifiIdentityChangesSplitEveryWindow)
{
    Bandwidth b;
    b.pass(20, {0, 0}, {0, 0});
    // A window that began before any identity adopts the first one without a close.
    b.joined("aa:aa:aa:aa:aa:01", "Home");
    b.pass(40, {0, 200'000}, {0, 300'000});
    EXPECT_TRUE(b.rows().empty());
    const std::int64_t home1 = b.collector->bandwidthItems.at("wlan0").networkIdentifier;
    EXPECT_GE(home1, 0);

    // Roaming to another access point of the same network closes the windows of every interface.
    b.joined("aa:aa:aa:aa:aa:02", "Home");
    b.pass(100, {0, 250'000}, {0, 450'000});
    const std::int64_t home2 = b.collector->bandwidthItems.at("wlan0").networkIdentifier;
    EXPECT_GE(home2, 0);
    EXPECT_NE(home1, home2) << "two access points of one network get two identifiers";
    const std::int64_t eth = b.interfaceID("eth0");
    const std::int64_t wlan = b.interfaceID("wlan0");
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 100, eth, -1, 0, 250'000},
                            {kNoon + 20, kNoon + 100, wlan, home1, 0, 450'000}}));

    // The same access point under a new name keeps its identifier and its first name.
    b.joined("aa:aa:aa:aa:aa:02", "Renamed");
    b.pass(150, {0, 250'000}, {0, 600'000});
    EXPECT_EQ(b.collector->bandwidthItems.at("wlan0").networkIdentifier, home2);
    EXPECT_EQ(b.rows().size(), 2u);
    auto names = b.query("select * from bandwidth_wifi_map where bssid = 'aa:aa:aa:aa:aa:02'");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]["name"].stringValue(), "Home");

    // An identity that disappears is a change too; the next window has no access point.
    b.joined(std::nullopt, std::nullopt);
    b.pass(200, {0, 250'000}, {0, 700'000});
    EXPECT_EQ(b.collector->bandwidthItems.at("wlan0").networkIdentifier, -1);
    EXPECT_EQ(b.rows().back(), (Row{kNoon + 100, kNoon + 200, wlan, home2, 0, 250'000}));
    b.pass(300, {0, 250'000}, {0, 900'000});
    b.collector->saveBandwidth();
    EXPECT_EQ(b.rows().back(), (Row{kNoon + 200, kNoon + 300, wlan, -1, 0, 200'000}));
}

// A close that comes just past a boundary before any pass has closed that window (roaming seen in
// the pass that crosses it, a sleep or an exit a moment after it on a busy machine): the window ends
// at its boundary first, and no row spans two windows.
TEST(NetworkBandwidthTest, ClosesJustPastABoundaryEndTheWindowThere)
{
    Bandwidth b;
    b.joined("aa:aa:aa:aa:aa:01", "Home");
    b.pass(20, {0, 0}, {0, 0});
    b.pass(590, {0, 200'000}, {0, 300'000});
    const std::int64_t home1 = b.collector->bandwidthItems.at("wlan0").networkIdentifier;
    b.joined("aa:aa:aa:aa:aa:02", "Home");
    b.pass(603, {0, 250'000}, {0, 450'000});
    b.pass(1190, {0, 450'000}, {0, 450'000});
    gNow = kNoon + 1202;
    b.collector->saveBandwidth();
    const std::int64_t eth = b.interfaceID("eth0");
    const std::int64_t wlan = b.interfaceID("wlan0");
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 600, eth, -1, 0, 250'000},
                            {kNoon + 20, kNoon + 600, wlan, home1, 0, 450'000},
                            {kNoon + 603, kNoon + 1200, eth, -1, 0, 200'000}}));
}

TEST(NetworkBandwidthTest, SleepAndWakeSplitTheWindowAtTheSaveAndTheOldBoundary)
{
    Bandwidth b;
    b.pass(20, {0, 0});
    b.pass(290, {0, 200'000});
    // Sleep at 12:05: the save writes [12:00:20, 12:05].
    gNow = kNoon + 300;
    b.collector->saveBandwidth();
    const std::int64_t eth = b.interfaceID("eth0");
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 300, eth, -1, 0, 200'000}}));
    // Wake at 14:03: the first pass writes what came since the save under [12:05, 12:10].
    b.pass(2 * 3600 + 180, {0, 500'000});
    EXPECT_EQ(b.rows().back(), (Row{kNoon + 300, kNoon + 600, eth, -1, 0, 300'000}));
    const auto& window = b.collector->bandwidthItems.at("eth0");
    EXPECT_DOUBLE_EQ(window.start, kNoon + 600);
    EXPECT_DOUBLE_EQ(window.end, kNoon + 2 * 3600 + 600);
}

TEST(NetworkBandwidthTest, AnIdentifierThatCouldNotBeHadIsAskedForAgainAtTheClose)
{
    Bandwidth b;
    {
        SQLiteConnection db(b.path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.executeUpdate("drop table bandwidth_interface_map"));
    }
    b.pass(20, {0, 0});
    EXPECT_EQ(b.collector->bandwidthItems.at("eth0").interfaceIdentifier, -1);
    EXPECT_TRUE(b.collector->bandwidthInterfaceMap.empty());
    {
        SQLiteConnection db(b.path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.executeUpdate(
            "create table bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)"));
    }
    b.pass(100, {0, 300'000});
    b.collector->saveBandwidth();
    const std::int64_t eth = b.interfaceID("eth0");
    EXPECT_GE(eth, 1);
    EXPECT_EQ(b.rows().back(), (Row{kNoon + 20, kNoon + 100, eth, -1, 0, 300'000}));
}

namespace {

net::LinkState announced(int index, const char* name, std::uint64_t rx, bool removed = false)
{
    net::LinkState state;
    state.index = index;
    state.name = name;
    state.flags = IFF_UP | IFF_LOWER_UP;
    state.removed = removed;
    state.hasCounters = true;
    state.rxBytes = rx;
    return state;
}

}  // namespace

// Windows follow links by the kernel's announcements: a link seen at the first reading counts from
// then, one made later from its creation (also when no pass saw it before it went); a rename hands the old name the bytes up to the rename
// (a pass whose reading predates the announcement counts nothing twice); a removal brings the final
// counters; a link made again with the same index counts from 0; a save reads the counters once
// more; and lost announcements make the collector read every link again.
TEST(NetworkBandwidthTest, WindowsFollowLinksByTheKernelsAnnouncements)
{
    Bandwidth b(kNoon + 10, true, true);
    b.links = {announced(1, "lo", 0), announced(kEth, "eth0", 5'000'000)};
    b.links[0].flags |= IFF_LOOPBACK;
    auto pass = [&](double at, std::vector<net::LinkCounters> counters) {
        gNow = kNoon + at;
        b.counters = std::move(counters);
        b.collector->updateStats();
    };
    auto download = [&](const char* name) { return b.collector->bandwidthItems.at(name).download(); };

    pass(20, {{kEth, 5'000'000, 0}});
    pass(30, {{kEth, 5'200'000, 0}});
    EXPECT_DOUBLE_EQ(download("eth0"), 200'000) << "a link's bytes before the daemon saw it are not counted";

    b.changes = {announced(7, "veth0", 0)};
    pass(40, {{kEth, 5'200'000, 0}, {7, 300'000, 0}});
    EXPECT_DOUBLE_EQ(download("veth0"), 300'000) << "a new link counts from its creation";

    // Renamed between two passes; this pass read the counters before the announcement came.
    b.changes = {announced(7, "veth9", 450'000)};
    pass(50, {{kEth, 5'200'000, 0}, {7, 440'000, 0}});
    EXPECT_DOUBLE_EQ(download("veth0"), 450'000);
    EXPECT_DOUBLE_EQ(download("veth9"), 0);
    pass(60, {{kEth, 5'200'000, 0}, {7, 600'000, 0}});
    EXPECT_DOUBLE_EQ(download("veth0"), 450'000);
    EXPECT_DOUBLE_EQ(download("veth9"), 150'000);

    // Deleted with its final counters, and made again with its index under the same name.
    b.changes = {announced(7, "veth9", 700'000, true), announced(7, "veth9", 0)};
    pass(70, {{kEth, 5'200'000, 0}, {7, 120'000, 0}});
    EXPECT_DOUBLE_EQ(download("veth9"), 250'000 + 120'000);

    // A short-lived link, made and deleted between two passes, still has its bytes counted.
    b.changes = {announced(9, "veth7", 0), announced(9, "veth7", 200'000, true)};
    pass(75, {{kEth, 5'200'000, 0}, {7, 120'000, 0}});
    EXPECT_DOUBLE_EQ(download("veth7"), 200'000);

    // The save counts what came since the last pass.
    gNow = kNoon + 80;
    b.counters = {{kEth, 5'300'000, 0}, {7, 170'000, 0}};
    b.collector->saveBandwidth();
    const std::int64_t eth = b.interfaceID("eth0");
    const std::int64_t veth0 = b.interfaceID("veth0");
    const std::int64_t veth7 = b.interfaceID("veth7");
    const std::int64_t veth9 = b.interfaceID("veth9");
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 80, eth, -1, 0, 300'000},
                            {kNoon + 40, kNoon + 80, veth0, -1, 0, 450'000},
                            {kNoon + 75, kNoon + 80, veth7, -1, 0, 200'000},
                            {kNoon + 50, kNoon + 80, veth9, -1, 0, 420'000}}));

    // Announcements were lost: the links are read again. eth0 became eth1 (at the reading's
    // counters), veth9 is gone, and a link nobody announced counts from the reading.
    b.lost = true;
    b.links = {announced(kEth, "eth1", 5'400'000), announced(8, "veth5", 900'000)};
    pass(90, {{kEth, 5'400'000, 0}, {8, 950'000, 0}});
    EXPECT_DOUBLE_EQ(download("eth0"), 100'000);
    EXPECT_DOUBLE_EQ(download("eth1"), 0);
    EXPECT_DOUBLE_EQ(download("veth5"), 50'000);
    EXPECT_DOUBLE_EQ(download("veth9"), 0);
}

// Another process's read transaction holds the file: closed windows wait in order without holding
// up the pass or the save, the last try at exit is bounded, and the rows land once the lock goes.
TEST(NetworkBandwidthTest, RowsWaitInOrderForAHeldFileAndTheLastTryIsBounded)
{
    Bandwidth b;
    b.pass(20, {0, 0});
    b.pass(590, {0, 500'000});
    SQLiteConnection reader(b.path);
    ASSERT_TRUE(reader.open());
    ASSERT_TRUE(reader.executeUpdate("BEGIN"));
    ASSERT_EQ(reader.executeQuery("select count(*) from bandwidth_samples").size(), 1u);

    const auto started = std::chrono::steady_clock::now();
    b.pass(610, {0, 800'000}, {0, 0});  // the boundary: eth0's first window closes
    b.settle();
    gNow = kNoon + 700;
    b.counters = {{kEth, 1'000'000, 0}, {kWlan, 0, 0}};
    b.collector->saveBandwidth();
    EXPECT_FALSE(b.collector->finishBandwidthWrites(0.3));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(waited, 3) << "nothing waits for the lock but the bounded last try";
    EXPECT_TRUE(b.rows().empty());

    ASSERT_TRUE(reader.executeUpdate("ROLLBACK"));
    b.clock.advance(NetworkStatCollectorMac::kBandwidthRetrySeconds);
    const std::int64_t eth = b.interfaceID("eth0");
    EXPECT_GE(eth, 1);
    EXPECT_EQ(b.rows(), (std::vector<Row>{{kNoon + 20, kNoon + 600, eth, -1, 0, 800'000},
                            {kNoon + 600, kNoon + 700, eth, -1, 0, 200'000}}));
    EXPECT_TRUE(b.collector->finishBandwidthWrites(0.3));
}
