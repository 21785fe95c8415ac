// A process collector over a folder laid out like /proc, under virtual time.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/DNMVersions.h"
#include "support/FakeProc.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kvn::test {

class ProcessCollectorFixture : public ::testing::Test {
protected:
    ProcessCollectorFixture() : proc(std::filesystem::path(dir.path()) / "proc") {}

    void SetUp() override
    {
        // The lists depend on the system's version: the tests are written for a current one, whatever
        // machine an earlier test in this process left behind.
        savedVersions = DNMVersions::sharedVersions();
        DNMVersions::sharedVersions().setIsMavericks(true);
        DNMVersions::sharedVersions().setIsHighSierra(true);
        table = std::make_unique<kvn::ProcessTable>(proc.root().string(), false);
        collector = std::make_shared<ProcessStatCollector>(*table);
        collector->setUpdateMask(RequestKeyCPUProcesses);
    }

    void TearDown() override { DNMVersions::sharedVersions() = savedVersions; }

    void add(int pid, int parent, const std::string& name, unsigned long long start = 100, std::string exe = "")
    {
        FakeProcess p;
        p.pid = pid;
        p.parentPid = parent;
        p.name = name;
        p.startTime = start;
        p.exe = std::move(exe);
        proc.write(p);
    }

    // The scheduler comes first: the collector is made while virtual time is installed.
    dispatch::ManualScheduler scheduler;
    TempDir dir;
    FakeProc proc;
    std::unique_ptr<kvn::ProcessTable> table;
    std::shared_ptr<ProcessStatCollector> collector;
    DNMVersions savedVersions;
};

}  // namespace kvn::test
