// Helpers for tests that hand the stand-ins a machine of their own: a private temporary folder,
// machine files written the way careful writers replace them, and a capture of the log.
#pragma once

#include "support/TempDir.h"

#include "Platform/Foundation/Value.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Machine.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::testing {


inline void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Writes the bytes to a new file beside `path` and renames it over `path`.
inline void replaceFile(const std::string& path, std::string_view bytes)
{
    std::string temporary = path + ".new";
    writeFile(temporary, bytes);
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0) << path;
}

inline std::string xmlPlist(const Value& description)
{
    std::optional<std::string> xml = encodePlist(description, PlistFormat::Xml);
    EXPECT_TRUE(xml.has_value());
    return xml.value_or("");
}

// Puts back, when it goes, the machine the process used when it was made (the built-in one, a file
// or the host), then runs `afterRestore` (for what was read from the test's machine): a test that
// switches the process-wide machine holds one, so that no failure on the way leaves its machine to
// the tests after it. Made after the test's machine folder, it goes before that folder does.
class ScopedMachine {
public:
    explicit ScopedMachine(std::function<void()> afterRestore = {})
        : host_(Machine::shared().isHost()), hostRoot_(host_ ? Machine::shared().hostRoot() : std::string()),
          path_(Machine::shared().sourcePath()), afterRestore_(std::move(afterRestore))
    {
    }
    ~ScopedMachine()
    {
        if (host_) Machine::shared().useHost(hostRoot_);
        else if (path_) Machine::shared().useFile(*path_);
        else Machine::shared().useBuiltIn();
        if (afterRestore_) afterRestore_();
    }
    ScopedMachine(const ScopedMachine&) = delete;
    ScopedMachine& operator=(const ScopedMachine&) = delete;

private:
    bool host_;
    std::string hostRoot_;
    std::optional<std::string> path_;
    std::function<void()> afterRestore_;
};

// Writes a machine description to `path` (replacing the file) and makes the machine use it.
inline void useMachine(const std::string& path, const Value& description)
{
    replaceFile(path, xmlPlist(description));
    Machine::shared().useFile(path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The built-in machine as a value, from the copy compiled into the programs.
inline Value builtInMachine()
{
    return decodePlist(Machine::builtInDescription(), kMachineFileMaxBytes).value_or(Value());
}

// Routes the process log into memory while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000))
    {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::info);
        logging::setProcessLogger(logger);
    }
    ~LogCapture() { logging::setProcessLogger(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        logging::processLogger().flush();
        return sink_->last_formatted();
    }
    std::size_t count(std::string_view text) const
    {
        std::size_t n = 0;
        for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace kvn::testing
