// Creation of the store, and the menu-bar appearance, contrast and colours that follow the desktop.
#include "Shared/Preferences/KVNPreferences.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/StringNumbers.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Preferences/CFPreferences.h"
#include "Platform/Preferences/DesktopSettings.h"
#include "Shared/DNMVersions.h"

#include <cctype>
#include <cerrno>

namespace kvn {


namespace {

std::string lowercase(std::string text)
{
    // Lowers byte by byte through the C locale and works on its own copy of the text.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The program's own user defaults: its domain (named after the program), then the global domain.
Value standardUserDefault(std::string_view key)
{
    std::string program = program_invocation_short_name ? program_invocation_short_name : "";
    // A name that is not a valid domain is not looked up, and the global domain is read directly.
    if (kvn::isValidPreferencesDomain(program)) {
        Value value = kvn::CFPreferencesCopyAppValue(key, program);
        // A present value of any kind wins over the global domain; only a null falls through.
        if (!value.isNull()) return value;
    }
    return kvn::CFPreferencesCopyAppValue(key, kvn::kCFPreferencesGlobalDomain);
}

}  // namespace

// What ties the store to the desktop: its observations, and the owner that delayed re-checks reach
// (cleared when the store goes, so a re-check queued before then does nothing).
struct KVNPreferences::Desktop {
    // Guards owner. Callbacks take it through withOwner and the destructor takes it to clear
    // owner, so a callback runs wholly before the store is torn down or not at all.
    std::mutex mutex;
    KVNPreferences* owner = nullptr;
    std::vector<kvn::DistributedNotificationCenter::Token> observations;
    kvn::DesktopSettings::Token desktopToken = 0;

    // f runs while the mutex is held. Because std::mutex is not recursive, f must not reach
    // withOwner on the same Desktop again.
    template <typename F>
    void withOwner(F&& f)
    {
        std::lock_guard lock(mutex);
        if (owner) f(*owner);
    }
};

// Desktop is shared so that queued blocks can hold it after the store is gone. The steps run in a
// fixed order: flags, observers, appearance, defaults, then identity and migrations. loadDefaults
// reads isMenubarDark, so the theme must be computed before it.
KVNPreferences::KVNPreferences() : desktop_(std::make_shared<Desktop>())
{
    DNMVersions& versions = DNMVersions::sharedVersions();
    isMavericks_ = versions.isMavericks();
    isYosemite_ = versions.isYosemite();
    didMigratePreferences_ = false;
    isMenubarDark_ = false;
    increaseContrast_ = false;
    isMenubarTransparent_ = true;

    // Set before the observers below are added, so their callbacks find an owner.
    desktop_->owner = this;
    std::weak_ptr<Desktop> weak = desktop_;
    auto& center = kvn::DistributedNotificationCenter::forSessionBus();
    // Callbacks hold only a weak pointer. Once Desktop is released the lock fails and nothing
    // runs.
    auto onTheme = [weak](const kvn::DistributedNotification&) {
        if (auto d = weak.lock()) d->withOwner([](KVNPreferences& p) { p.menubarThemeChanged(); });
    };
    auto onContrast = [weak](const kvn::DistributedNotification&) {
        if (auto d = weak.lock()) d->withOwner([](KVNPreferences& p) { p.contrastChanged(); });
    };
    desktop_->observations.push_back(center.addObserver("AppleInterfaceThemeChangedNotification", onTheme));
    desktop_->observations.push_back(center.addObserver("AXInterfaceIncreaseContrastStatusDidChange", onContrast));
    // Both accessibility changes go to contrastChanged, because updateContrast re-reads both
    // settings together.
    desktop_->observations.push_back(center.addObserver("AXInterfaceReduceTransparencyStatusDidChange", onContrast));
    // The desktop's own changes arrive as the same two notifications would, on the main queue.
    desktop_->desktopToken = kvn::DesktopSettings::shared().addObserver([weak](kvn::DesktopSettings::Change change) {
        kvn::dispatch::mainQueue()->async([weak, change] {
            auto d = weak.lock();
            if (!d) return;
            d->withOwner([change](KVNPreferences& p) {
                if (change == kvn::DesktopSettings::Change::Theme) p.menubarThemeChanged();
                else p.contrastChanged();
            });
        });
    });

    isMenubarDark_ = updateMenubarTheme();
    updateContrast();
    loadDefaults();
    // Turned on before migrateIfNeeded, so the gated writes and synchronisations of migrateToV6
    // take place.
    supportsMigration_ = true;

    // Identity and migrations are one locked update of the domain: a second process creating its
    // store at the same moment waits, then finds the marks.
    kvn::PreferencesTransaction update {std::string(kKVNPreferencesDomain)};
    establishMachineIdentity();
    migrateIfNeeded();
    update.commit();
}

// owner is cleared under the lock before the observers are removed. Any block still queued, or any
// callback in flight, then finds no owner and does nothing.
KVNPreferences::~KVNPreferences()
{
    {
        std::lock_guard lock(desktop_->mutex);
        desktop_->owner = nullptr;
    }
    auto& center = kvn::DistributedNotificationCenter::forSessionBus();
    for (auto token : desktop_->observations) center.removeObserver(token);
    kvn::DesktopSettings::shared().removeObserver(desktop_->desktopToken);
}

// ---- Appearance

void KVNPreferences::menubarThemeChanged()
{
    // The new appearance may settle late: look twice.
    std::shared_ptr<Desktop> d = desktop_;
    // Rechecks at 0.5 s and 5 s. Each goes through withOwner, so a store destroyed in between is
    // not touched. If the first recheck already caught the change, the second returns early.
    for (double delay : {0.5, 5.0}) {
        kvn::dispatch::mainQueue()->after(delay, [d] { d->withOwner([](KVNPreferences& p) { p.updateMenubarThemeIfNeeded(); }); });
    }
}

void KVNPreferences::updateMenubarThemeIfNeeded()
{
    bool dark = updateMenubarTheme();
    // Only a real change updates the default, clears the cache and posts, so the two rechecks
    // never post twice for one change.
    if (dark == isMenubarDark_) return;
    isMenubarDark_ = dark;
    {
        std::lock_guard lock(mutex_);
        // Same mapping as loadDefaults: 3 for a dark menu bar, 0 for a light one.
        defaults_.insert_or_assign("DropdownTheme", Value::integer(dark ? 3 : 0));
    }
    // Cached colours were chosen for the old appearance and are dropped so they are recomputed.
    clearCache();
    kvn::NotificationCenter::defaultCenter().post(kKVNMenubarThemeChangedNotification);
}

bool KVNPreferences::updateMenubarTheme()
{
    // On Mojave, when the app's NSRequiresAquaSystemAppearance reads as 0, the desktop's dark
    // preference decides. Otherwise the style setting decides through systemAppearance.
    if (standardUserDefault("NSRequiresAquaSystemAppearance").integerValue() == 0
        && DNMVersions::sharedVersions().mojave()) {
        return kvn::DesktopSettings::shared().prefersDark().value_or(false);
    }
    return systemAppearance() != 0;
}

// Returns 1 for dark and 0 otherwise. The global AppleInterfaceStyle is read first, or the
// desktop's dark preference when that is absent, then the program's own value. Each is compared
// ignoring case, so "Dark" gives 1 and "Light" falls through to the program's value.
std::int64_t KVNPreferences::systemAppearance() const
{
    Value global = kvn::CFPreferencesCopyAppValue("AppleInterfaceStyle", kvn::kCFPreferencesGlobalDomain);
    if (global.isNull() && kvn::DesktopSettings::shared().prefersDark().value_or(false)) global = Value("Dark");
    if (global.isString() && lowercase(global.stringValue()) == "dark") return 1;
    Value own = standardUserDefault("AppleInterfaceStyle");
    if (own.isString() && lowercase(own.stringValue()) == "dark") return 1;
    return 0;
}

void KVNPreferences::contrastChanged()
{
    // The cache is cleared and both settings re-read. The same theme-changed notification used for
    // appearance is then posted, so listeners redraw.
    clearCache();
    updateContrast();
    kvn::NotificationCenter::defaultCenter().post(kKVNMenubarThemeChangedNotification);
}

void KVNPreferences::updateContrast()
{
    bool contrast = false;
    bool transparent = true;
    Value increase = kvn::CFPreferencesCopyAppValue("increaseContrast", kvn::kCFPreferencesUniversalAccessDomain);
    // The desktop's high-contrast setting is used only when the universal-access key is absent.
    if (increase.isNull()) {
        if (auto desktop = kvn::DesktopSettings::shared().highContrast()) increase = Value::boolean(*desktop);
    }
    // Only a number is taken as the setting. A string value leaves contrast off.
    if (increase.isNumber()) contrast = increase.boolValue();
    Value reduce = kvn::CFPreferencesCopyAppValue("reduceTransparency", kvn::kCFPreferencesUniversalAccessDomain);
    // Reduce transparency on means not transparent; an absent or non-number value keeps
    // transparency on.
    if (reduce.isNumber()) transparent = !reduce.boolValue();
    increaseContrast_ = contrast;
    isMenubarTransparent_ = transparent;
}

// ---- Colours

Color KVNPreferences::colorForKey(std::string_view key)
{
    // One entry per key, held until clearCache. The first lookup parses the stored value; an
    // unparsable value gives white on a dark menu bar and black on a light one.
    std::lock_guard lock(mutex_);
    if (auto it = colorCache_.find(key); it != colorCache_.end()) return it->second;
    Color color = kvn::colorFromString(objectForKey(key, true))
                      .value_or(isMenubarDark_ ? Color::whiteColor() : Color::blackColor());
    colorCache_.insert_or_assign(std::string(key), color);
    return color;
}

namespace {

Color rgb(double r, double g, double b) { return Color::deviceRGB(r, g, b, 1.0); }

// A light graph background applies only to dropdown themes 0 and 2, and only with
// DropdownGraphBackground on.
bool lightGraphBackground()
{
    std::int64_t theme = dropdownTheme();
    return (theme == 0 || theme == 2) && KVNBoolForKey("DropdownGraphBackground");
}

}  // namespace

Color KVNPreferences::dropdownGraphFillColor(std::int64_t index)
{
    // Indices 0 to 2 have light and dark variants. Indices 3 and 4 are fixed, and any other index
    // is logged and drawn black.
    bool light = lightGraphBackground();
    switch (index) {
    case 0: return light ? rgb(0.168, 0.729, 0.988) : rgb(0.054, 0.38, 0.537);
    case 1: return light ? rgb(1.0, 0.164, 0.164) : rgb(0.545, 0.054, 0.054);
    case 2: return light ? rgb(0.545, 0.329, 0.819) : rgb(0.262, 0.141, 0.431);
    case 3: return rgb(0.439, 0.439, 0.439);
    case 4: return rgb(0.274, 0.811, 0.376);
    default:
        KVN_LOG("invalid index {}", index);
        return Color::blackColor();
    }
}

Color KVNPreferences::dropdownGraphStrokeColor(std::int64_t index)
{
    // Each dark stroke for indices 0, 1, 2 and 4 reuses that index's light fill. For example,
    // index 0 dark is 0.168, 0.729, 0.988.
    bool light = lightGraphBackground();
    switch (index) {
    case 0: return light ? rgb(0.09, 0.647, 0.925) : rgb(0.168, 0.729, 0.988);
    case 1: return light ? rgb(0.937, 0.094, 0.094) : rgb(1.0, 0.164, 0.164);
    case 2: return light ? rgb(0.458, 0.247, 0.745) : rgb(0.545, 0.329, 0.819);
    case 3: return light ? Color::white(0.4, 1.0) : Color::white(0.6, 1.0);
    case 4: return light ? rgb(0.188, 0.733, 0.29) : rgb(0.274, 0.811, 0.376);
    default:
        KVN_LOG("invalid index {}", index);
        return Color::blackColor();
    }
}

// A dark menu bar always reads DropdownTheme-Dark. A light one reads DropdownTheme-Light when
// separate styles are on and DropdownTheme otherwise. With no shared store the menu bar counts as
// light.
std::int64_t dropdownTheme()
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    bool dark = store && store->isMenubarDark();
    if (KVNBoolForKey("Theme-SeperateStyles")) return KVNIntegerForKey(dark ? "DropdownTheme-Dark" : "DropdownTheme-Light");
    return KVNIntegerForKey(dark ? "DropdownTheme-Dark" : "DropdownTheme");
}

namespace {
// Without a shared store, contrast counts as off.
bool contrastOn()
{
    KVNPreferences* store = KVNPreferences::sharedPreferences();
    return store && store->increaseContrast();
}
}  // namespace

Color disabledTextColor()
{
    std::int64_t theme = dropdownTheme();
    bool contrast = contrastOn();
    // Themes 3 and 5 get light text, theme 2 grey, theme 1 a fixed translucent white, and all
    // others dark text. In the themes that change, contrast turns up the text or its opacity.
    if (theme == 3 || theme == 5) return contrast ? Color::white(1.0, 0.7) : Color::white(0.8, 0.8);
    if (theme == 2) return contrast ? Color::white(0.0, 0.7) : Color::white(0.4, 0.7);
    if (theme == 1) return Color::white(1.0, 0.4);
    return contrast ? Color::white(0.0, 0.6) : Color::white(0.0, 0.4);
}

Color labelTextColor()
{
    std::int64_t theme = dropdownTheme();
    bool contrast = contrastOn();
    if (theme == 3 || theme == 5) return contrast ? Color::whiteColor() : Color::white(0.8, 1.0);
    if (theme == 2) return contrast ? Color::blackColor() : Color::white(0.4, 1.0);
    if (theme == 1) return contrast ? Color::whiteColor() : rgb(0.58, 0.58, 0.58);
    return contrast ? Color::blackColor() : rgb(0.49, 0.49, 0.49);
}

Color valueTextColor()
{
    std::int64_t theme = dropdownTheme();
    bool contrast = contrastOn();
    // Here theme 5 is grouped with theme 1 rather than with theme 3.
    if (theme == 3) return contrast ? Color::whiteColor() : Color::white(0.9, 1.0);
    if (theme == 1 || theme == 5) return contrast ? Color::whiteColor() : rgb(0.788, 0.788, 0.788);
    return contrast ? Color::blackColor() : rgb(0.247, 0.247, 0.247);
}

Color sectionHeaderDefaultTextColor() { return rgb(0.121, 0.647, 1.0); }

// ---- Font offsets and the status-item order

std::int64_t KVNPreferences::verticalOffsetForFontSize(std::int64_t size)
{
    static constexpr std::int64_t kOffsets[] = {-5, -4, -5, -4, -2, -2, -1, -1, -2};
    // The table covers sizes 8 to 16 at index size minus 8. Size 12 gives kOffsets[4], which is
    // -2. Sizes outside that range give 0.
    return size >= 8 && size <= 16 ? kOffsets[size - 8] : 0;
}

std::int64_t KVNPreferences::verticalOffsetForCondensedFontSize(std::int64_t size)
{
    static constexpr std::int64_t kOffsets[] = {-3, -3, -1, -1, 0, 2, 2, 3, 4};
    // Same indexing as above, so size 16 gives 4.
    return size >= 8 && size <= 16 ? kOffsets[size - 8] : 0;
}

std::int64_t KVNPreferences::offsetForFont(std::string_view key)
{
    Value size = objectForKey(key, true);
    // The size may be stored as a string or a number. The offset always comes from the
    // non-condensed table.
    return verticalOffsetForFontSize(size.isString() ? kvn::stringIntegerValue(size.stringValue()) : size.integerValue());
}

Value statusItemOrder()
{
    Value order = Value::array();
    const Value stored = KVNObjectForKey("StatusItems-Order");
    for (const Value& item : stored.arrayValue()) {
        // Entries stored as strings are parsed, so "3" and 3 both become the integer 3 in the
        // returned copy.
        std::int64_t n = item.isString() ? kvn::stringIntegerValue(item.stringValue()) : item.integerValue();
        order.append(Value::integer(n));
    }
    return order;
}

}  // namespace kvn
