/*
 * Checks the signal wait loop: stop_signal_set builds the wait set for console or daemon mode, and
 * run_signal_loop waits on that set, calls the hook for each SIGHUP and returns the stop signal
 * that ends it. The fixture blocks the console set in the test thread so raised signals stay
 * pending for the loop, then drains leftovers and restores the old mask.
 */
#include "server/app/signal_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>
#include <thread>

namespace vorn {
namespace {

// Blocks the console wait set in this thread for the test and leaves nothing pending behind.
class SignalLoop : public ::testing::Test {
protected:
    void SetUp() override {
        set_ = stop_signal_set(false);
        // Blocked before any raise: an unblocked SIGINT or SIGTERM would take its default action
        // and end the test process.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set_, &previous_), 0);
    }
    void TearDown() override {
        const struct timespec zero {0, 0};
        // A zero timeout makes sigtimedwait poll, taking pending signals of the set until none is
        // left, so nothing carries into the next test.
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // Targets this thread, whose mask blocks the set, rather than the whole process.
    static void raise_here(int sig) { pthread_kill(pthread_self(), sig); }

    sigset_t set_;
    sigset_t previous_;
};

TEST_F(SignalLoop, WaitSetsOfTheTwoModes) {
    const sigset_t console = stop_signal_set(false);
    const sigset_t daemon = stop_signal_set(true);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) EXPECT_EQ(sigismember(&console, sig), 1) << sig;
    EXPECT_EQ(sigismember(&daemon, SIGTERM), 1);
    EXPECT_EQ(sigismember(&daemon, SIGHUP), 1);
    EXPECT_EQ(sigismember(&daemon, SIGINT), 0);
    EXPECT_EQ(sigismember(&daemon, SIGQUIT), 0);
}

TEST_F(SignalLoop, EachStopSignalEndsTheLoopWithoutTheHook) {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        int hups = 0;
        raise_here(sig);
        EXPECT_EQ(run_signal_loop(set_, [&] { ++hups; }), sig);
        EXPECT_EQ(hups, 0);
    }
}

TEST_F(SignalLoop, SighupCallsTheHookAndKeepsWaiting) {
    int hups = 0;
    raise_here(SIGHUP);
    const int sig = run_signal_loop(set_, [&] {
        ++hups;
        // The stop signal arrives while the hook runs; the loop takes it afterwards.
        raise_here(SIGTERM);
    });
    EXPECT_EQ(sig, SIGTERM);
    EXPECT_EQ(hups, 1);
}

TEST_F(SignalLoop, SighupsArrivingDuringTheHookAreDrainedAtOnce) {
    int hups = 0;
    raise_here(SIGHUP);
    const int sig = run_signal_loop(set_, [&] {
        ++hups;
        if (hups == 1) {
            // Several SIGHUPs during one reload leave one pending: the drain takes it.
            raise_here(SIGHUP);
            raise_here(SIGHUP);
        } else {
            raise_here(SIGQUIT);
        }
    });
    EXPECT_EQ(sig, SIGQUIT);
    EXPECT_EQ(hups, 2);
}

TEST_F(SignalLoop, EmptyHookStillTakesSighup) {
    raise_here(SIGHUP);
    raise_here(SIGINT);
    EXPECT_EQ(run_signal_loop(set_, std::function<void()>()), SIGINT);
}

TEST_F(SignalLoop, SignalFromAnotherThreadWakesTheWait) {
    // The 50 ms sleeps let the loop be waiting first, so each signal has to wake a blocked wait
    // rather than be found pending.
    const pthread_t waiter = pthread_self();
    std::thread sender([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(waiter, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(waiter, SIGTERM);
    });
    int hups = 0;
    EXPECT_EQ(run_signal_loop(set_, [&] { ++hups; }), SIGTERM);
    sender.join();
    EXPECT_EQ(hups, 1);
}

}  // namespace
}  // namespace vorn
