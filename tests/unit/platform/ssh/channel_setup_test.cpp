/*
 * Tests how a channel is set up in steps, an open followed by requests, without a server. The
 * first test covers the pure functions that turn a failed step or a timeout into an error; the
 * others drive the setup itself through scripted steps, one attempt at a time. Each step answers
 * as libssh would: SSH_OK moves on, SSH_AGAIN waits for the next attempt, SSH_ERROR ends the
 * setup. What matters is both what the driver is told and how often each step was called.
 */
#include "platform/ssh/detail/channel_setup.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/ssh/error.h"
#include "platform/ssh/faults.h"

namespace velnor::ssh {
namespace {

using State = ChannelSetup::State;
using Clock = ChannelSetup::Clock;

TEST(ChannelSetupFailure, EachStepAndLibsshAnswerMapsToItsKind) {
  struct Case {
    const char* name;
    // In order: the step (0 is the open, higher ones are requests), whether the connection still
    // stands, libssh's error code, and its text. A lost connection outweighs the rest: a request
    // denied on one gets no code. An empty text is replaced by a default that fits the step.
    StepFailure failure;
    std::optional<ErrorCode> kind;  // nullopt: no code (every other error)
    std::string text;
  } cases[] = {
      {"open refused",
       {0, true, SSH_REQUEST_DENIED, "Channel opening failure: channel 43 error (1) open failed"},
       ErrorCode::channelCreationFailed,
       "Channel opening failure: channel 43 error (1) open failed"},
      // A failure the server reports with a reason other than a refusal: the forwarding's target
      // (or the server's room) is to blame, not its policy.
      {"forwarded connect failed",
       {0, true, SSH_REQUEST_DENIED, "Channel opening failure: channel 43 error (2) Connection refused"},
       ErrorCode::channelOpenFailed,
       "Channel opening failure: channel 43 error (2) Connection refused"},
      {"unknown channel type",
       {0, true, SSH_REQUEST_DENIED, "Channel opening failure: channel 7 error (3) unknown channel type"},
       ErrorCode::channelOpenFailed,
       "Channel opening failure: channel 7 error (3) unknown channel type"},
      {"resource shortage",
       {0, true, SSH_REQUEST_DENIED, "Channel opening failure: channel 7 error (4) no more sessions"},
       ErrorCode::channelOpenFailed,
       "Channel opening failure: channel 7 error (4) no more sessions"},
      {"a reason of no known meaning stays a refusal",
       {0, true, SSH_REQUEST_DENIED, "Channel opening failure: channel 7 error (99) nope"},
       ErrorCode::channelCreationFailed,
       "Channel opening failure: channel 7 error (99) nope"},
      {"a reason in a text of another kind is not read",
       {0, true, SSH_FATAL, "Channel opening failure: channel 7 error (2) open failed"},
       ErrorCode::channelCreationFailed,
       "Channel opening failure: channel 7 error (2) open failed"},
      // Otherwise the kind follows from the step, not from libssh's error code or text.
      {"open failed otherwise", {0, true, SSH_FATAL, ""}, ErrorCode::channelCreationFailed, "Channel opening failure"},
      {"request refused",
       {1, true, SSH_REQUEST_DENIED, "Channel request pty-req failed"},
       ErrorCode::requestRefused,
       "Channel request pty-req failed"},
      {"later request refused",
       {2, true, SSH_REQUEST_DENIED, ""},
       ErrorCode::requestRefused,
       "Channel request refused"},
      {"request failed otherwise", {1, true, SSH_NO_ERROR, ""}, std::nullopt, "Channel request failed"},
      {"connection lost while opening",
       {0, false, SSH_FATAL, "Socket error: disconnected"},
       std::nullopt,
       "Socket error: disconnected"},
      {"connection lost during a request", {1, false, SSH_REQUEST_DENIED, ""}, std::nullopt, "Connection lost"},
  };
  for (const auto& c : cases) {
    // For a refused open, the number in the text decides: 1 and the unknown 99 give
    // channelCreationFailed, while 2, 3 and 4 give channelOpenFailed.
    const platform::Error error = setupFailure(c.failure);
    EXPECT_EQ(error.message, c.text) << c.name;
    if (c.kind) {
      EXPECT_TRUE(hasCode(error, *c.kind)) << c.name << ": code " << error.code;
    } else {
      // Code 0 means no kind was assigned, so callers can tell these errors by their text alone.
      EXPECT_EQ(error.code, 0) << c.name;
    }
  }
  EXPECT_TRUE(hasCode(setupTimeout(0), ErrorCode::timedOut));
  // Only libssh's own shape of the text gives a reason.
  EXPECT_EQ(openFailureReason("Channel opening failure: channel 1 error (2) x"), 2u);
  // More than one digit is read, and nothing has to follow the bracket.
  EXPECT_EQ(openFailureReason("Channel opening failure: channel 1 error (12)"), 12u);
  // Near misses: no digits, no closing bracket, no channel number, or another beginning. Each must
  // give no reason at all, not 0 or a part of the number.
  for (const char* text : {"", "Channel opening failure", "Channel opening failure: channel 1 error ()",
                           "Channel opening failure: channel 1 error (2", "Channel opening failure: error (x)",
                           "Socket error: error (2) x"}) {
    EXPECT_EQ(openFailureReason(text), std::nullopt) << text;
  }
  // Step 0 is the open; any later step waits for the reply to a request.
  EXPECT_EQ(setupTimeout(0).message, "Timeout opening a channel");
  EXPECT_EQ(setupTimeout(3).message, "Timeout waiting for a channel request reply");
}

// Runs a setup whose steps answer from scripts (one libssh answer per call), attempt by attempt.
class ScriptedSetup {
 public:
  // calls_ is sized from the member scripts_, not from the parameter, which has been moved from by
  // then. This relies on scripts_ being declared before calls_.
  ScriptedSetup(std::vector<std::deque<int>> scripts, Clock::time_point deadline, Faults* faults = nullptr)
      : session_(ssh_new()), scripts_(std::move(scripts)), calls_(scripts_.size(), 0) {
    std::vector<ChannelSetup::Step> steps;
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      // The step keeps a pointer to this object, which is why the class cannot be copied.
      steps.push_back([this, i](ssh_channel) {
        ++calls_[i];
        // The answer is read before it is taken off the script. A script that has run out answers
        // SSH_OK, so a surplus call shows in the call counts and not as a failure.
        const int rc = scripts_[i].empty() ? SSH_OK : scripts_[i].front();
        if (!scripts_[i].empty()) scripts_[i].pop_front();
        return rc;
      });
    }
    // Built in the body, since the steps have to exist first; hence the optional member.
    setup_.emplace(session_, std::move(steps), deadline, faults);
  }
  ~ScriptedSetup() { ssh_free(session_); }
  ScriptedSetup(const ScriptedSetup&) = delete;
  ScriptedSetup& operator=(const ScriptedSetup&) = delete;

  // One attempt: what the driver saw ("pending", "opened", "ready", "failed").
  std::string attempt(ssh_channel channel) {
    std::string seen = "pending";
    const bool ready = setup_->stepToReady(
        channel,
        [&](const platform::Error& e) {
          seen = "failed";
          error = e;
        },
        [&] { seen = "opened"; });
    if (ready && seen == "pending") seen = "ready";
    return seen;
  }

  // Empty until an attempt fails, then the error handed to the failure callback.
  std::optional<platform::Error> error;
  const std::vector<int>& calls() const { return calls_; }

 private:
  // Created but not connected, which fits the "Connection lost" that the cases below expect for a
  // scripted SSH_ERROR.
  ssh_session session_;
  std::vector<std::deque<int>> scripts_;
  std::vector<int> calls_;
  std::optional<ChannelSetup> setup_;
};

// Never dereferenced: the scripted steps ignore their channel, the setup only checks for null.
ssh_channel someChannel() {
  // Static, so that its address stays valid after the function returns.
  static char dummy;
  return reinterpret_cast<ssh_channel>(&dummy);
}

TEST(ChannelSetupStates, AttemptByAttempt) {
  // An hour is far more than the test takes, so this deadline cannot pass by chance on a slow
  // machine; the other has passed before the first attempt.
  const auto later = Clock::now() + std::chrono::hours(1);
  const auto passed = Clock::now() - std::chrono::seconds(1);
  struct Case {
    const char* name;
    // One script per step. Take {AGAIN, AGAIN, OK} and {AGAIN, OK}: attempts 1 and 2 wait in the
    // open; attempt 3 gets its OK and goes straight on to the request, which waits; attempt 4
    // finishes it and reads "opened"; attempt 5 reads "ready". That makes 3 and 2 calls.
    std::vector<std::deque<int>> scripts;
    // Matters only when a step waits: with a deadline already passed, a step is still called once,
    // and an open that answers SSH_OK lets the request have its turn. The timeout comes with the
    // first SSH_AGAIN.
    Clock::time_point deadline;
    std::vector<std::string> attempts;
    std::vector<int> calls;  // per step, after the attempts
    std::string error;       // of the failure, if one
  } cases[] = {
      {"every step answers at once",
       {{SSH_OK}, {SSH_OK}, {SSH_OK}},
       later,
       {"opened", "ready", "ready"},
       {1, 1, 1},
       ""},
      {"the open waits, then the request",
       {{SSH_AGAIN, SSH_AGAIN, SSH_OK}, {SSH_AGAIN, SSH_OK}},
       later,
       {"pending", "pending", "pending", "opened", "ready"},
       {3, 2},
       ""},
      {"a request fails mid-setup: later steps never run, the failure is told once",
       {{SSH_OK}, {SSH_ERROR}, {SSH_OK}},
       later,
       {"failed", "pending", "pending"},
       {1, 1, 0},
       "Connection lost"},
      {"the open fails", {{SSH_ERROR}, {SSH_OK}}, later, {"failed", "pending"}, {1, 0}, "Connection lost"},
      {"the deadline passes while the open waits",
       {{SSH_AGAIN}, {SSH_OK}},
       passed,
       {"failed", "pending"},
       {1, 0},
       "Timeout opening a channel"},
      {"the deadline passes while a request waits",
       {{SSH_OK}, {SSH_AGAIN}},
       passed,
       {"failed"},
       {1, 1},
       "Timeout waiting for a channel request reply"},
  };
  for (const auto& c : cases) {
    // A new setup for each case, because the steps use up their scripts.
    ScriptedSetup setup(c.scripts, c.deadline);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) seen.push_back(setup.attempt(someChannel()));
    EXPECT_EQ(seen, c.attempts) << c.name;
    EXPECT_EQ(setup.calls(), c.calls) << c.name;
    // An empty text stands for no failure, so an unexpected error in a case that should succeed is
    // caught here too.
    EXPECT_EQ(setup.error ? setup.error->message : "", c.error) << c.name;
  }
}

TEST(ChannelSetupStates, AChannelLibsshCouldNotAllocateFailsAtOnce) {
  ScriptedSetup setup({{SSH_OK}}, Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(setup.attempt(nullptr), "failed");
  // One element with the value 0: the single step was not called, as the null channel is noticed
  // before it.
  EXPECT_EQ(setup.calls(), std::vector<int>{0});
  ASSERT_TRUE(setup.error);
  EXPECT_EQ(setup.error->message, "Could not create a channel");
}

TEST(ChannelSetupStates, AnInjectedFailureStopsTheSetupAtThatStep) {
  for (std::size_t failAt = 0; failAt < 3; ++failAt) {
    Faults faults(failAt);
    ScriptedSetup setup({{SSH_OK}, {SSH_OK}, {SSH_OK}}, Clock::now() + std::chrono::hours(1), &faults);
    EXPECT_EQ(setup.attempt(someChannel()), "failed") << failAt;
    std::vector<int> calls(3, 0);
    // Steps before the failing one ran once, the failing one and those after it not at all: failAt
    // 1 gives {1, 0, 0}. The fault therefore strikes before the step is called, not after.
    for (std::size_t i = 0; i < failAt; ++i) calls[i] = 1;
    EXPECT_EQ(setup.calls(), calls) << failAt;
  }
  Faults never;
  ScriptedSetup setup({{SSH_OK}, {SSH_OK}}, Clock::now() + std::chrono::hours(1), &never);
  EXPECT_EQ(setup.attempt(someChannel()), "opened");
  // Nothing fails by default, but the calls are still counted: one for each of the two steps.
  EXPECT_EQ(never.failCount.calls(), 2u);
}

}  // namespace
}  // namespace velnor::ssh
