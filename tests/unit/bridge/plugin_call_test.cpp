/*
 * Tests PluginCall by itself, without a bridge: options go in through the constructor, and the
 * answer comes out through a callback. The getter tests read one shared options object that holds
 * a value of each JSON kind, and check that a value of the wrong kind counts as absent. The answer
 * tests check that the callback runs once, whether the call is resolved, rejected or destroyed
 * unanswered.
 */
#include "bridge/plugin_call.h"

#include <gtest/gtest.h>

#include <thread>

namespace velnor::bridge {
namespace {

// "big" is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one. "whole" is written
// as 3.0, so it parses as a double.
Object options() {
  return json::parse(R"({
    "str": "text", "empty": "", "int": 42, "neg": -7, "big": 18446744073709551615, "float": 2.5,
    "whole": 3.0, "bool": true, "null": null, "arr": ["a", "b"], "mixed": ["a", 1], "obj": {"k": 1}
  })")
      .as_object();
}

// The callback discards the answer, including the rejection made when the call is destroyed
// unanswered.
PluginCall makeCall(Object o = options()) {
  return PluginCall("m", std::move(o), [](const CallAnswer&) {});
}

// Nothing is converted: 42 does not become "42". An empty string is a value, so it does not give
// way to the fallback.
TEST(PluginCallGetters, StringTable) {
  auto call = makeCall();
  const struct {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {{"str", "text"},        {"empty", ""},         {"int", std::nullopt}, {"bool", std::nullopt},
               {"null", std::nullopt}, {"arr", std::nullopt}, {"obj", std::nullopt}, {"absent", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(call.getString(c.key), c.expected) << c.key;
    EXPECT_EQ(call.getString(c.key, "fallback"), c.expected.value_or("fallback")) << c.key;
  }
}

// A double counts as an integer only if it is whole: 3.0 gives 3 and 2.5 gives nothing. "big" is
// out of range and gives nothing, rather than wrapping to -1.
TEST(PluginCallGetters, IntegerTable) {
  auto call = makeCall();
  const struct {
    const char* key;
    std::optional<std::int64_t> expected;
  } cases[] = {{"int", 42},
               {"neg", -7},
               {"whole", 3},
               {"float", std::nullopt},
               {"big", std::nullopt},
               {"str", std::nullopt},
               {"bool", std::nullopt},
               {"null", std::nullopt},
               {"arr", std::nullopt},
               {"absent", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(call.getInt(c.key), c.expected) << c.key;
}

TEST(PluginCallGetters, NumberBoolArrayObject) {
  auto call = makeCall();
  EXPECT_EQ(call.getNumber("float"), 2.5);
  EXPECT_EQ(call.getNumber("int"), 42.0);
  // Both sides round to 2^64, the nearest double, so this holds although the exact integer is
  // lost.
  EXPECT_EQ(call.getNumber("big"), 18446744073709551615.0);
  EXPECT_EQ(call.getNumber("str"), std::nullopt);
  EXPECT_EQ(call.getNumber("bool"), std::nullopt);

  EXPECT_TRUE(call.getBool("bool", false));
  EXPECT_FALSE(call.getBool("absent", false));
  // The default is true here because a default of false could not be told from 42 being read
  // wrongly as false.
  EXPECT_TRUE(call.getBool("int", true)) << "a number is not a boolean";
  EXPECT_FALSE(call.getBool("str", false));

  EXPECT_EQ(call.getArray("arr"), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string empties the whole result; "a" is not returned alone.
  EXPECT_TRUE(call.getArray("mixed").empty());
  EXPECT_TRUE(call.getArray("str").empty());
  EXPECT_TRUE(call.getArray("absent").empty());

  EXPECT_EQ(call.getObject().size(), options().size());
}

TEST(PluginCallAnswer, FirstAnswerWinsAcrossThreads) {
  std::atomic<int> answers{0};
  CallAnswer seen;
  {
    auto call = std::make_shared<PluginCall>("m", Object{}, [&](CallAnswer a) {
      ++answers;
      seen = std::move(a);
    });
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int i = 0; i < 8; ++i) {
      // Each thread holds its own reference, so the call cannot be destroyed while a thread is
      // still answering.
      threads.emplace_back([call, i] {
        if (i % 2 == 0) {
          call->resolve(Object{{"i", i}});
        } else {
          call->reject("no");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(call->isAnswered());
  }
  // Checked after the block, when the call is gone, so a second answer from its destructor would
  // be counted too.
  EXPECT_EQ(answers.load(), 1);
}

TEST(PluginCallAnswer, DroppedUnansweredIsRejected) {
  // Starts as resolved, so the test fails if the callback never runs.
  CallAnswer seen{true, {}, {}};
  {
    PluginCall call("m", Object{}, [&](CallAnswer a) { seen = std::move(a); });
  }
  EXPECT_FALSE(seen.resolved);
  EXPECT_EQ(seen.message, PluginCall::kUnansweredText);
}

TEST(PluginCallAnswer, ResolveWithoutDataGivesEmptyObject) {
  CallAnswer seen;
  PluginCall call("m", Object{}, [&](CallAnswer a) { seen = std::move(a); });
  call.resolve();
  EXPECT_TRUE(seen.resolved);
  EXPECT_TRUE(seen.data.empty());
}

}  // namespace
}  // namespace velnor::bridge
