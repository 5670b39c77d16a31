// The runner's capture of a program's standard output and error: a program that writes much more
// than a pipe holds goes on while the test is busy elsewhere (a load run that does not collect
// the router's console log, say), and every byte is there once the test collects.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/expected_within.h"
#include "support/process_runner.h"

namespace vorn::test {
namespace {

TEST(ProcessOutput, AProgramWritingMoreThanAPipeHoldsIsNotHeldWhileNobodyCollects) {
    constexpr std::size_t kOut = 1 << 20;
    constexpr std::size_t kErr = 300000;
    // The runner links the program into its directory: the shell itself, not the /bin/sh symlink.
    process_runner runner(std::filesystem::canonical("/bin/sh").string());
    const std::string done = runner.file("done");
    runner.start({"-c", "head -c " + std::to_string(kOut) + " /dev/zero | tr '\\0' o; head -c " +
                            std::to_string(kErr) + " /dev/zero | tr '\\0' e >&2; : > done"});

    // The test does nothing with the runner meanwhile: the program must get to its end alone.
    eventually([&] { return std::filesystem::exists(done); }, kExpectedWithin);
    ASSERT_TRUE(std::filesystem::exists(done)) << "the program was held in a write";

    const exit_info info = runner.wait();
    ASSERT_TRUE(info.exited) << info;
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(runner.out(), std::string(kOut, 'o'));
    EXPECT_EQ(runner.err(), std::string(kErr, 'e'));
}

}  // namespace
}  // namespace vorn::test
