// A second process for the distributed notification tests.
//
//   korvane-notification-helper post ADDRESS NAME OBJECT [KEY=VALUE ...]
//       posts one notification (user information: the pairs as a dictionary of strings);
//       exits 0 when the bus took it.
//   korvane-notification-helper observe ADDRESS NAME COUNT SECONDS
//       observes NAME ("*" for every name), prints "ready" once observing, then one line
//       "name<TAB>object<TAB>userInfo as JSON" per notification; exits 0 after COUNT of them,
//       1 when SECONDS pass first.
//   korvane-notification-helper raw ADDRESS SIGNATURE:NAME:OBJECT:BYTES ...
//       sends hand-made notification signals in order, with any body signature ("ss", "ssay",
//       "si", ...) and BYTES bytes of filler as the byte array; exits 0 when all were sent.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"

#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int post(int argc, char** argv)
{
    if (argc < 5) return 2;
    kvn::Value userInfo;
    for (int i = 5; i < argc; ++i) {
        std::string pair = argv[i];
        auto eq = pair.find('=');
        if (eq == std::string::npos) return 2;
        userInfo.set(pair.substr(0, eq), pair.substr(eq + 1));
    }
    kvn::DistributedNotificationCenter center{std::string(argv[2])};
    return center.post(argv[3], argv[4], userInfo) ? 0 : 1;
}

int observe(int argc, char** argv)
{
    if (argc != 6) return 2;
    std::string name = argv[3];
    int wanted = std::atoi(argv[4]);
    double seconds = std::atof(argv[5]);
    kvn::DistributedNotificationCenter center{std::string(argv[2])};
    int seen = 0;
    center.addObserver(name == "*" ? "" : name, [&](const kvn::DistributedNotification& n) {
        std::printf("%s\t%s\t%s\n", n.name.c_str(), n.object.c_str(), kvn::toJson(n.userInfo).c_str());
        std::fflush(stdout);
        ++seen;
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return kvn::dispatch::runMainUntil([&] { return seen >= wanted; }, seconds) ? 0 : 1;
}

int raw(int argc, char** argv)
{
    if (argc < 4) return 2;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(argv[2], &error);
    if (!connection || !dbus_bus_register(connection, &error)) return 1;
    for (int i = 3; i < argc; ++i) {
        std::string field = argv[i];
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            auto colon = field.find(':', start);
            parts.push_back(field.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (parts.size() != 4) return 2;
        DBusMessage* message = dbus_message_new_signal(kvn::DistributedNotificationCenter::kPath,
            kvn::DistributedNotificationCenter::kInterface, kvn::DistributedNotificationCenter::kMember);
        DBusMessageIter it;
        dbus_message_iter_init_append(message, &it);
        std::string filler(std::strtoul(parts[3].c_str(), nullptr, 10), 'x');
        const std::string& signature = parts[0];
        for (std::size_t k = 0; k < signature.size(); ++k) {
            if (signature[k] == 's') {
                const char* text = (k == 0 ? parts[1] : parts[2]).c_str();
                dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
            } else if (signature[k] == 'i') {
                dbus_int32_t seven = 7;
                dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &seven);
            } else if (signature.compare(k, 2, "ay") == 0) {
                DBusMessageIter array;
                dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &array);
                const char* bytes = filler.data();
                dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &bytes, static_cast<int>(filler.size()));
                dbus_message_iter_close_container(&it, &array);
                ++k;
            } else {
                return 2;
            }
        }
        dbus_connection_send(connection, message, nullptr);
        dbus_message_unref(message);
    }
    dbus_connection_flush(connection);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "post") return post(argc, argv);
    if (mode == "observe") return observe(argc, argv);
    if (mode == "raw") return raw(argc, argv);
    std::fprintf(stderr, "usage: %s post|observe|raw ADDRESS ...\n", argv[0]);
    return 2;
}
