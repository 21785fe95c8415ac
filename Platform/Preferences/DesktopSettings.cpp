/*
 * Answers whether the desktop prefers a dark interface or high contrast by asking the XDG desktop
 * portal over the session bus first and falling back to GSettings keys. Impl owns a detached
 * thread that runs a private GLib main loop, and the GSettings objects are created on that thread.
 * Work that touches them goes through onPlatformThread, which blocks the caller until the result
 * comes back. Observers sit in a token-keyed map under one mutex. The first addObserver probes the
 * portal once, then on the platform thread subscribes either to the portal's SettingChanged signal
 * or to the GSettings change signals, whose handlers call notify.
 */
#include "Platform/Preferences/DesktopSettings.h"

#include "Platform/Bus/GioBus.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvn {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAccessibilitySchema = "org.gnome.desktop.a11y.interface";
constexpr int kPortalTimeoutMs = 500;

// The value of a portal reply: "ReadOne" answers (v), the older "Read" answers (v) holding a v.
std::optional<std::uint32_t> portalNumber(GVariant* reply)
{
    // No reply, meaning the portal did not answer, gives nullopt; g_variant_get hands back a new
    // reference to the inner value, which is released below.
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Peels off every variant layer, so both the single (v) of ReadOne and the nested v of Read
    // reach the number; each step drops the outer reference before keeping the inner one.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<std::uint32_t> number;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(value);
    else if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) number = std::uint32_t(g_variant_get_int32(value));
    if (value) g_variant_unref(value);
    return number;
}

// GSettings of a schema that has the key; null when it is not installed (GSettings would abort).
GSettings* settingsWithKey(const char* schemaID, const char* key)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    // Both schema and key are checked first because creating GSettings for a missing schema would
    // abort; TRUE makes the lookup search the parent sources too.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
    if (!schema) return nullptr;
    // The schema reference is dropped below whether or not settings were made, and
    // g_settings_new_full takes its own reference.
    GSettings* settings = g_settings_schema_has_key(schema, key) ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
    g_settings_schema_unref(schema);
    return settings;
}

}  // namespace

struct DesktopSettings::Impl {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;
    // busTried makes the first open final, so a missing session bus is tried only once; both
    // fields are guarded by mutex.
    bool busTried = false;

    // The platform thread: GSettings and the change signals live on its context.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    // Both are set once on the platform thread before the constructor returns, and are null when
    // the schema or key is not installed.
    GSettings* interfaceSettings = nullptr;
    GSettings* accessibilitySettings = nullptr;
    bool listening = false;

    std::map<Token, std::shared_ptr<const Observer>> observers;
    Token nextToken = 1;

    Impl()
    {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        std::promise<void> ready;
        // Capturing ready by reference holds because the constructor waits on its future below
        // before ready goes out of scope.
        thread = std::thread([this, &ready] {
            // Making context the thread-default before creating the settings ties their change
            // signals to this loop.
            g_main_context_push_thread_default(context);
            // The settings (and the keyfile backend's file monitor) belong to this context.
            interfaceSettings = settingsWithKey(kInterfaceSchema, "color-scheme");
            accessibilitySettings = settingsWithKey(kAccessibilitySchema, "high-contrast");
            ready.set_value();
            g_main_loop_run(loop);
        });
        // The thread is detached and its loop is never quit; the Impl it uses lives for the whole
        // process through shared().
        thread.detach();
        // Blocks until both settings pointers are set, so no caller sees them unset.
        ready.get_future().wait();
    }

    GDBusConnection* connection()
    {
        std::lock_guard lock(mutex);
        if (!busTried) {
            busTried = true;
            bus = bus::openSessionBus();
        }
        return bus;
    }

    std::optional<std::uint32_t> portalValue(const char* key)
    {
        GDBusConnection* c = connection();
        if (!c) return std::nullopt;
        auto started = std::chrono::steady_clock::now();
        GError* error = nullptr;
        // NO_AUTO_START keeps the call from launching a portal service that is not already
        // running; a missing service or an unanswered call gives a null reply.
        GVariant* reply = g_dbus_connection_call_sync(c, kPortalName, kPortalPath, kPortalInterface, "ReadOne",
            g_variant_new("(ss)", kAppearanceNamespace, key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kPortalTimeoutMs, nullptr, &error);
        // Only an unknown-method error triggers the retry, and any other error returns nullopt.
        // For example, if ReadOne fails after 120 ms, Read gets the remaining 380 ms.
        if (!reply && error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            // Older portals only have "Read"; the two calls share the half second.
            int spent = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started).count());
            if (spent < kPortalTimeoutMs) {
                g_clear_error(&error);
                reply = g_dbus_connection_call_sync(c, kPortalName, kPortalPath, kPortalInterface, "Read",
                    g_variant_new("(ss)", kAppearanceNamespace, key), G_VARIANT_TYPE("(v)"),
                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs - spent, nullptr, &error);
            }
        }
        if (error) g_error_free(error);
        auto number = portalNumber(reply);
        if (reply) g_variant_unref(reply);
        return number;
    }

    // Runs `work` on the platform thread and waits for it.
    template <typename Result>
    Result onPlatformThread(std::function<Result()> work)
    {
        struct Call {
            std::function<Result()> work;
            std::promise<Result> result;
        } call {std::move(work), {}};
        auto future = call.result.get_future();
        g_main_context_invoke(context, [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->result.set_value(c->work());
            return G_SOURCE_REMOVE;
        }, &call);
        return future.get();
    }

    void notify(Change change)
    {
        // Observers are copied under the lock and called without it, so an observer may add or
        // remove observers; the shared_ptr keeps a just-removed observer alive until its call
        // ends.
        std::vector<std::shared_ptr<const Observer>> current;
        {
            std::lock_guard lock(mutex);
            for (auto& [token, observer] : observers) current.push_back(observer);
        }
        for (auto& observer : current) (*observer)(change);
    }

    static void portalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
        GVariant* parameters, gpointer data)
    {
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        // &s borrows the strings from parameters, while v hands over a reference that is dropped
        // at once because only the key is needed.
        if (value) g_variant_unref(value);
        if (g_strcmp0(ns, kAppearanceNamespace) != 0) return;
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(key, "color-scheme") == 0) self->notify(Change::Theme);
        else if (g_strcmp0(key, "contrast") == 0) self->notify(Change::Contrast);
    }

    static void settingsChanged(GSettings*, const gchar* key, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(key, "color-scheme") == 0) self->notify(Change::Theme);
        else if (g_strcmp0(key, "high-contrast") == 0) self->notify(Change::Contrast);
    }

    // On the platform thread: the portal's signal when the portal answers, else GSettings'.
    void listen(bool portalAnswers)
    {
        if (portalAnswers) {
            // Subscribing on the platform thread makes GDBus deliver the signal on context; any
            // sender matches, filtered by interface, member and path only.
            g_dbus_connection_signal_subscribe(connection(), nullptr, kPortalInterface, "SettingChanged",
                kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::portalSignal, this, nullptr);
            return;
        }
        // GSettings signals a key only after it has been read once with a handler connected.
        if (interfaceSettings) {
            g_signal_connect(interfaceSettings, "changed::color-scheme", G_CALLBACK(&Impl::settingsChanged), this);
            // The read value is discarded; the returned string is freed to balance
            // g_settings_get_string.
            g_free(g_settings_get_string(interfaceSettings, "color-scheme"));
        }
        if (accessibilitySettings) {
            g_signal_connect(accessibilitySettings, "changed::high-contrast", G_CALLBACK(&Impl::settingsChanged), this);
            g_settings_get_boolean(accessibilitySettings, "high-contrast");
        }
    }
};

DesktopSettings& DesktopSettings::shared()
{
    // Built on first call by a thread-safe static and never destroyed, since the destructor is
    // deleted and the platform thread keeps using Impl.
    static DesktopSettings* settings = new DesktopSettings();
    return *settings;
}

DesktopSettings::DesktopSettings() : impl_(std::make_unique<Impl>()) {}

std::optional<bool> DesktopSettings::prefersDark()
{
    // A portal value of 1 means dark, and any other number, such as 0 or 2, gives false. GSettings
    // is asked, on the platform thread, only when the portal gives no number.
    if (auto scheme = impl_->portalValue("color-scheme")) return *scheme == 1;
    return impl_->onPlatformThread<std::optional<bool>>([this]() -> std::optional<bool> {
        GSettings* settings = impl_->interfaceSettings;
        if (!settings) return std::nullopt;
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        // Only "prefer-dark" counts as dark; "default" or any other string gives false.
        bool dark = g_strcmp0(scheme, "prefer-dark") == 0;
        g_free(scheme);
        return dark;
    });
}

std::optional<bool> DesktopSettings::highContrast()
{
    // As with the theme, 1 means high contrast and any other number false; no number falls back to
    // the accessibility key.
    if (auto contrast = impl_->portalValue("contrast")) return *contrast == 1;
    return impl_->onPlatformThread<std::optional<bool>>([this]() -> std::optional<bool> {
        GSettings* settings = impl_->accessibilitySettings;
        if (!settings) return std::nullopt;
        return g_settings_get_boolean(settings, "high-contrast") != FALSE;
    });
}

DesktopSettings::Token DesktopSettings::addObserver(Observer observer)
{
    bool startListening = false;
    Token token;
    {
        std::lock_guard lock(impl_->mutex);
        // The token and map entry are taken under the mutex, while the portal probe and listen run
        // after it is released, because the probe can wait half a second.
        token = impl_->nextToken++;
        impl_->observers.emplace(token, std::make_shared<const Observer>(std::move(observer)));
        startListening = !impl_->listening;
        impl_->listening = true;
    }
    if (startListening) {
        // Whether the portal answers at this one moment fixes the signal source for the rest of
        // the process.
        bool portalAnswers = impl_->portalValue("color-scheme").has_value();
        impl_->onPlatformThread<bool>([this, portalAnswers] {
            impl_->listen(portalAnswers);
            return true;
        });
    }
    return token;
}

void DesktopSettings::removeObserver(Token token)
{
    std::lock_guard lock(impl_->mutex);
    impl_->observers.erase(token);
}

}  // namespace kvn
