// A stand-in for logind on a test's private bus: it owns org.freedesktop.login1, hands out delay
// inhibitor locks and announces sleep and wake when told to.
//
//   korvane-fake-login1 ADDRESS [--ignore-first]
//       (--ignore-first: the first Inhibit call gets no answer, as from a logind too busy to reply)
//       prints "ready" once it owns the name; then, per line on standard input:
//         sleep   emits PrepareForSleep(true)
//         wake    emits PrepareForSleep(false)
//         odd     emits PrepareForSleep with a string in place of the boolean
//         quit    exits
//       and prints, as they happen:
//         inhibit WHAT WHO MODE       a lock was handed out
//         ignored WHAT WHO MODE       an Inhibit call left unanswered
//         released SECONDS            a lock was closed by its holder (wall clock, seconds since 1970)
#include <dbus/dbus.h>

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void announce(DBusConnection* bus, bool sleeping, bool wellFormed = true)
{
    DBusMessage* signal = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep");
    dbus_bool_t value = sleeping ? TRUE : FALSE;
    const char* text = "true";
    if (wellFormed) {
        dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
    } else {
        dbus_message_append_args(signal, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    }
    dbus_connection_send(bus, signal, nullptr);
    dbus_connection_flush(bus);
    dbus_message_unref(signal);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "--ignore-first")) return 2;
    bool ignoreNext = argc == 3;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_connection_open_private(argv[1], &error);
    if (!bus || !dbus_bus_register(bus, &error)) return 1;
    if (dbus_bus_request_name(bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
        != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        return 1;
    }
    say("ready");

    std::vector<int> locks;  // our ends of the handed-out locks
    std::string input;
    for (;;) {
        // First what the library has already read: a call that came in with the answer to the name
        // request, or while a reply was being flushed, would not wake the poll below.
        dbus_connection_read_write(bus, 0);
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) {
                const char *what = "", *who = "", *why = "", *mode = "";
                dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                    DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
                int pipeFds[2];
                if (ignoreNext) {
                    ignoreNext = false;
                    say(std::string("ignored ") + what + " " + who + " " + mode);
                } else if (::pipe(pipeFds) == 0) {
                    DBusMessage* reply = dbus_message_new_method_return(message);
                    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &pipeFds[1], DBUS_TYPE_INVALID);
                    dbus_connection_send(bus, reply, nullptr);
                    dbus_connection_flush(bus);
                    dbus_message_unref(reply);
                    ::close(pipeFds[1]);
                    locks.push_back(pipeFds[0]);
                    say(std::string("inhibit ") + what + " " + who + " " + mode);
                }
            }
            dbus_message_unref(message);
        }

        std::vector<pollfd> fds;
        int busFd = -1;
        dbus_connection_get_unix_fd(bus, &busFd);
        fds.push_back({0, POLLIN, 0});
        fds.push_back({busFd, POLLIN, 0});
        for (int lock : locks) fds.push_back({lock, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;

        if (fds[0].revents) {
            char buffer[256];
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) return 0;
            input.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                std::string command = input.substr(0, end);
                if (command == "quit") return 0;
                if (command == "sleep" || command == "wake") announce(bus, command == "sleep");
                if (command == "odd") announce(bus, true, false);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char byte;
            if (::read(fds[i].fd, &byte, 1) <= 0) {
                say("released " + std::to_string(now()));
                ::close(fds[i].fd);
                locks.erase(std::find(locks.begin(), locks.end(), fds[i].fd));
            }
        }
    }
}
