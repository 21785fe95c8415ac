/*
 * Implements the shared preference store and the free functions over it. One store is created
 * lazily by sharedPreferences and can be dropped for good by cleanup. Reads pass through cache_,
 * then the domain, then defaults_, and every write goes to the domain and then clears the key's
 * cached entries. establishMachineIdentity compares an MD5 of the platform serial with the stored
 * "_mac_id". The typed free functions pick a convertible value through typedSource and convert
 * strings with the StringNumbers rules.
 */
#include "Shared/Preferences/KVNPreferences.h"

#include "Platform/Foundation/StringNumbers.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/Preferences/CFPreferences.h"
#include "Shared/DNMVersions.h"

#include <openssl/evp.h>

namespace kvn {



namespace {

// Guards sharedInstance and sharedDropped; once sharedDropped is set it is never cleared, so no
// store is created again.
std::mutex sharedMutex;
std::once_flag sharedOnce;
KVNPreferences* sharedInstance = nullptr;
bool sharedDropped = false;

}  // namespace

// ---- Shared instance

KVNPreferences* KVNPreferences::sharedPreferences()
{
    // The store is built before sharedMutex is taken, so the lock is held only to publish the
    // pointer; racing callers wait in call_once until creation finishes.
    std::call_once(sharedOnce, [] {
        auto* created = new KVNPreferences();
        std::lock_guard lock(sharedMutex);
        sharedInstance = created;
    });
    std::lock_guard lock(sharedMutex);
    return sharedDropped ? nullptr : sharedInstance;
}

void KVNPreferences::cleanup()
{
    KVNPreferences* dropped = nullptr;
    {
        std::lock_guard lock(sharedMutex);
        // A second cleanup returns here, so the store is deleted once.
        if (sharedDropped) return;
        sharedDropped = true;
        dropped = sharedInstance;
        sharedInstance = nullptr;
    }
    // Make sure a creation racing with this call does not bring the store back.
    std::call_once(sharedOnce, [] {});
    // When cleanup runs before any creation, dropped is nullptr and the empty call_once above
    // consumes the flag, so sharedPreferences never creates a store and answers nullptr.
    delete dropped;
}

// ---- Reading

Value KVNPreferences::prefenceValueForKey(std::string_view key) const
{
    return kvn::CFPreferencesCopyAppValue(key, kKVNPreferencesDomain);
}

Value KVNPreferences::objectForKey(std::string_view key, bool useCache)
{
    // An empty key reads null without touching the cache.
    if (key.empty()) return {};
    if (!useCache) return prefenceValueForKey(key);
    std::lock_guard lock(mutex_);
    // A cached null is returned too, so a key with neither stored value nor default reaches the
    // domain once, until it is reset.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    Value value = prefenceValueForKey(key);
    if (value.isNull()) {
        // Defaults only fill in for a missing stored value; a stored value of any type wins.
        if (auto d = defaults_.find(key); d != defaults_.end()) value = d->second;
    }
    cache_.insert_or_assign(std::string(key), value);
    return value;
}

// ---- Writing

void KVNPreferences::setObject(const Value& value, std::string_view key)
{
    if (key.empty()) return;
    // A write that fails (a refused value, an unreadable file) is dropped, as the platform's
    // exceptions are; the caches forget the key either way.
    if (kvn::CFPreferencesSetAppValue(key, value, kKVNPreferencesDomain))
        kvn::CFPreferencesAppSynchronize(kKVNPreferencesDomain);
    // The reset runs even when the write was refused, so the next cached read goes back to the
    // domain.
    resetValueForKey(key);
}

void KVNPreferences::removeObjectForKey(std::string_view key) { setObject(Value(), key); }
void KVNPreferences::setBool(bool value, std::string_view key) { setObject(Value::boolean(value), key); }
void KVNPreferences::setInteger(std::int64_t value, std::string_view key) { setObject(Value::integer(value), key); }
void KVNPreferences::setFloat(float value, std::string_view key) { setObject(Value::real(value), key); }

// ---- Caches

void KVNPreferences::clearCache()
{
    std::lock_guard lock(mutex_);
    cache_.clear();
    // Images and colours go with the values, so they are built again on next use.
    imageCache_.clear();
    colorCache_.clear();
}

void KVNPreferences::resetValueForKey(std::string_view key)
{
    if (key.empty()) return;
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) cache_.erase(it);
    if (auto it = imageCache_.find(key); it != imageCache_.end()) imageCache_.erase(it);
    if (auto it = colorCache_.find(key); it != colorCache_.end()) colorCache_.erase(it);
}

void KVNPreferences::storeInDomainAndCache(std::string_view key, const Value& value)
{
    // Without migration support the domain is left untouched, and the value lives only in this
    // process's cache until it is reset.
    if (supportsMigration_) kvn::CFPreferencesSetAppValue(key, value, kKVNPreferencesDomain);
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(std::string(key), value);
}

// ---- Machine identity

std::optional<std::string> KVNPreferences::serial() const
{
    kvn::io_service_t service = kvn::IOServiceGetMatchingService(kvn::kIOMainPortDefault,
        kvn::IOServiceMatching("IOPlatformExpertDevice"));
    if (!service) return std::nullopt;
    Value serial = kvn::IORegistryEntryCreateCFProperty(service, "IOPlatformSerialNumber", 0);
    // The service is released once its property is read, whether or not a string came back.
    kvn::IOObjectRelease(service);
    if (!serial.isString()) return std::nullopt;
    return serial.stringValue();
}

std::optional<std::string> MD5(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 yields 16 bytes, so the result is 32 characters, high nibble first: a byte 0xa7 becomes
    // "a7".
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::nullopt;
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

void KVNPreferences::establishMachineIdentity()
{
    Value stored = prefenceValueForKey("_mac_id");
    std::optional<std::string> serialNumber = serial();
    std::optional<std::string> digest = serialNumber ? MD5(*serialNumber) : std::nullopt;
    // Without a serial number the digest is nullopt and neither branch writes, so the stored
    // identity is kept. A stored string that differs from the digest is replaced, and
    // "Network_PrimaryInterface" and "Sensors_MenubarItems" are removed with it.
    if (!stored.isNull()) {
        Value again = prefenceValueForKey("_mac_id");
        // A stored value that is not a string cannot be this machine's digest.
        if (digest && !again.isNull() && !(again.isString() && again.stringValue() == *digest)) {
            setObject(Value(*digest), "_mac_id");
            setObject(Value(), "Network_PrimaryInterface");
            setObject(Value(), "Sensors_MenubarItems");
        }
    } else if (digest) {
        setObject(Value(*digest), "_mac_id");
    }
}

// ---- Free functions

namespace {

// The value a typed read converts: the cached read when it is a number or a string, else (an
// array, a dictionary, data, a date) the built-in default under the same rule, else nothing.
bool convertible(const Value& value) { return value.isNumber() || value.isString(); }

Value typedSource(std::string_view key)
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    // Example: a stored array under the key falls back to the default; if the default is an array
    // too, the answer is null, and each typed read converts that null.
    if (!store || key.empty()) return {};
    Value value = store->objectForKey(key, true);
    if (convertible(value)) return value;
    Value fallback = store->defaults()[key];
    return convertible(fallback) ? fallback : Value();
}

}  // namespace

Value KVNObjectForKey(std::string_view key)
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    return store ? store->objectForKey(key, true) : Value();
}

Value KVNDictionaryForKey(std::string_view key) { return KVNObjectForKey(key); }

Value KVNObjectForKeyWithoutCache(std::string_view key)
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    return store ? store->objectForKey(key, false) : Value();
}

Value KVNStoredObjectForKey(std::string_view key)
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    return store && !key.empty() ? store->prefenceValueForKey(key) : Value();
}

Value KVNPreferenceForKey(std::string_view key) { return KVNStoredObjectForKey(key); }

bool KVNBoolForKey(std::string_view key)
{
    Value v = typedSource(key);
    // Strings convert through the StringNumbers rules; numbers, and the null of typedSource, go
    // through Value's own conversion.
    return v.isString() ? kvn::stringBoolValue(v.stringValue()) : v.boolValue();
}

std::int64_t KVNIntegerForKey(std::string_view key)
{
    Value v = typedSource(key);
    return v.isString() ? kvn::stringIntegerValue(v.stringValue()) : v.integerValue();
}

// Narrows the double read, so float and double reads of one key agree up to float precision.
float KVNFloatForKey(std::string_view key) { return float(KVNDoubleForKey(key)); }

double KVNDoubleForKey(std::string_view key)
{
    Value v = typedSource(key);
    return v.isString() ? kvn::stringDoubleValue(v.stringValue()) : v.doubleValue();
}

kvn::Color KVNColorForKey(std::string_view key)
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    return store ? store->colorForKey(key) : kvn::Color::blackColor();
}

void KVNSetObjectForKey(std::string_view key, const Value& value)
{
    // After cleanup the write is dropped without a trace.
    if (KVNPreferences* store = KVNPreferences::sharedPreferences()) store->setObject(value, key);
}

void KVNSetBoolForKey(std::string_view key, bool value) { KVNSetObjectForKey(key, Value::boolean(value)); }
void KVNSetIntegerForKey(std::string_view key, std::int64_t value) { KVNSetObjectForKey(key, Value::integer(value)); }
void KVNSetFloatForKey(std::string_view key, float value) { KVNSetObjectForKey(key, Value::real(value)); }
void KVNSetDoubleForKey(std::string_view key, double value) { KVNSetObjectForKey(key, Value::real(value)); }

void KVNRemoveObjectForKey(std::string_view key)
{
    if (KVNPreferences* store = KVNPreferences::sharedPreferences()) store->removeObjectForKey(key);
}

void KVNRefreshKey(std::string_view key)
{
    // Only drops this process's cached entries; the domain is not touched.
    if (KVNPreferences* store = KVNPreferences::sharedPreferences()) store->resetValueForKey(key);
}

// These forward straight to the platform with the caller's domain and skip the store: a value set
// here under kKVNPreferencesDomain stays unseen by cached reads until the key is reset or the
// caches are cleared.
Value KVNCFPreferencesCopyAppValue(std::string_view key, std::string_view domain)
{
    return kvn::CFPreferencesCopyAppValue(key, domain);
}

std::vector<std::string> KVNCFPreferencesCopyKeyList(std::string_view domain)
{
    return kvn::CFPreferencesCopyKeyList(domain);
}

void KVNCFPreferencesSetAppValue(std::string_view key, const Value& value, std::string_view domain)
{
    kvn::CFPreferencesSetAppValue(key, value, domain);
}

bool KVNCFPreferencesAppSynchronize(std::string_view domain) { return kvn::CFPreferencesAppSynchronize(domain); }

}  // namespace kvn
