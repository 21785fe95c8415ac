// A process collector over a folder laid out like /proc, under virtual time.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/Collectors/ProcessStatCollector.h"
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
        table = std::make_unique<kvn::ProcessTable>(proc.root().string(), false);
        collector = std::make_shared<ProcessStatCollector>(*table);
        collector->setUpdateMask(RequestKeyCPUProcesses);
    }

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
};

}  // namespace kvn::test
