/*
 * Checks how a pick moves from open to claim and on to a single answer, or disappears when it is
 * cancelled, replaced or its scene is dropped. The tests call the registry on their own thread,
 * while the answer runs on the serial queue handed over with the pick. They therefore block on the
 * delegate's promise, or on a block queued later, before looking at the result.
 */
#include "host/pick_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

namespace velnor::host {
namespace {

namespace fs = std::filesystem;

// The plain fields need no lock: they are written before done is set and read after its future is
// ready. A second answer would make set_value() throw, since a promise can be satisfied once.
class RecordingDelegate : public bridge::DocumentPickerDelegate {
 public:
  void documentPickerDidPick(std::vector<fs::path> urls) override {
    picked = urls;
    onMain = queue->isCurrent();
    done.set_value();
  }
  void documentPickerWasCancelled() override {
    cancelled = true;
    onMain = queue->isCurrent();
    done.set_value();
  }
  std::shared_ptr<platform::SerialQueue> queue;
  std::vector<fs::path> picked;
  bool cancelled = false;
  bool onMain = false;
  std::promise<void> done;
};

class PickRegistryTest : public ::testing::Test {
 protected:
  PickRegistryTest() : main_(std::make_shared<platform::SerialQueue>(dispatcher_, "main")) { delegate_->queue = main_; }
  PickRegistry::Pick pick() { return {delegate_, main_}; }
  // Usable once per test, as get_future() throws on a second call. The time limit turns a lost
  // answer into a failure instead of a hang.
  void waitAnswer() {
    ASSERT_EQ(delegate_->done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  // Declared before main_, which is built on it, so that it also outlives the fixture's other
  // members.
  platform::Dispatcher dispatcher_{2};
  std::shared_ptr<platform::SerialQueue> main_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  PickRegistry picks_;
};

TEST_F(PickRegistryTest, FinishedUploadReachesTheDelegateOnTheMainQueue) {
  const auto id = picks_.open(1, pick());
  EXPECT_FALSE(picks_.finish(id, "/x")) << "not claimed";
  ASSERT_TRUE(picks_.claim(id));
  EXPECT_FALSE(picks_.claim(id)) << "one upload at a time";
  EXPECT_TRUE(picks_.finish(id, "/tmp/nowhere/file"));
  waitAnswer();
  EXPECT_EQ(delegate_->picked, std::vector<fs::path>{"/tmp/nowhere/file"});
  EXPECT_TRUE(delegate_->onMain);
  EXPECT_FALSE(picks_.claim(id)) << "answered picks are gone";
}

TEST_F(PickRegistryTest, FailedUploadLeavesThePickOpen) {
  const auto id = picks_.open(1, pick());
  ASSERT_TRUE(picks_.claim(id));
  picks_.unclaim(id);
  EXPECT_TRUE(picks_.claim(id));
}

TEST_F(PickRegistryTest, CancelOnlyByItsOwnScene) {
  const auto id = picks_.open(1, pick());
  EXPECT_FALSE(picks_.cancel(2, id));
  EXPECT_TRUE(picks_.cancel(1, id));
  waitAnswer();
  EXPECT_TRUE(delegate_->cancelled);
  EXPECT_TRUE(delegate_->onMain);
  EXPECT_FALSE(picks_.cancel(1, id));
}

TEST_F(PickRegistryTest, CancelDuringUploadWinsAndTheUploadIsRefused) {
  const auto id = picks_.open(1, pick());
  ASSERT_TRUE(picks_.claim(id));
  // The cancel takes the pick away although an upload holds it, so the finish() below finds
  // nothing to answer.
  EXPECT_TRUE(picks_.cancel(1, id));
  EXPECT_FALSE(picks_.finish(id, "/x"));
  waitAnswer();
  EXPECT_TRUE(delegate_->cancelled);
}

TEST_F(PickRegistryTest, NewerPickOfASceneReplacesItsOlderOneAndDroppedScenesAreForgotten) {
  const auto first = picks_.open(1, pick());
  const auto other = picks_.open(2, pick());
  const auto second = picks_.open(1, pick());
  EXPECT_NE(first, second);
  EXPECT_FALSE(picks_.claim(first));
  EXPECT_TRUE(picks_.claim(second));
  // Forgets the scene's pick even while it is claimed; scene 2 keeps its own.
  picks_.dropScene(1);
  EXPECT_FALSE(picks_.finish(second, "/x"));
  EXPECT_TRUE(picks_.claim(other));
}

TEST_F(PickRegistryTest, FileForADelegateThatIsGoneIsRemoved) {
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("velnor-pick-" + std::to_string(rd()));
  fs::create_directories(folder);
  std::ofstream(folder / "f.txt") << "x";
  std::weak_ptr<bridge::DocumentPickerDelegate> gone;
  {
    auto temporary = std::make_shared<RecordingDelegate>();
    gone = temporary;
  }
  const auto id = picks_.open(1, {gone, main_});
  ASSERT_TRUE(picks_.claim(id));
  ASSERT_TRUE(picks_.finish(id, folder / "f.txt"));
  std::promise<void> flushed;
  // Runs after what finish() put on the same serial queue, so the removal is over once this is
  // set.
  main_->async([&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace velnor::host
