// A test of the preference store in a home folder of its own and without a desktop: no session
// bus and GSettings in memory, so the appearance comes from the preference files alone.
#pragma once

#include "Platform/Preferences/CFPreferences.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvn::test {

class PreferencesStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
        setPreferencesHomeForTesting(home.path());
    }
    void TearDown() override { setPreferencesHomeForTesting(""); }

    TempDir home;
};

}  // namespace kvn::test
