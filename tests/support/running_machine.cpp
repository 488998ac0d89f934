// Every test starts with a machine running, as the program always has one:
// the tests' own (machine/testing.h), made at the first test and running
// again after a test that made machines of its own has taken them down.
#include "machine/testing.h"

#include <gtest/gtest.h>

namespace {

class RunningMachine final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { pc98::testing::machine(); }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunningMachine);
    return true;
}();

} // namespace
