#pragma once
// The view of a scene with a page: system views are presented by asking the page.

#include <cstdint>
#include <memory>

#include "bridge/frame_sink.h"
#include "bridge/json.h"
#include "bridge/scene_view.h"
#include "host/pick_registry.h"
#include "platform/dispatch.h"

namespace velnor::host {

// Thread safety: presentDocumentPicker on the main queue; handleHostFrame where the bridge
// handles frames.
class PageView final : public bridge::SceneView {
 public:
  PageView(std::uint64_t sceneKey, std::shared_ptr<PickRegistry> picks, std::shared_ptr<bridge::FrameSink> out,
           std::shared_ptr<platform::SerialQueue> mainQueue);

  // Sends {"type":"pickFile","id":N}; the page answers with an upload for N or a pickCancel.
  void presentDocumentPicker(std::weak_ptr<bridge::DocumentPickerDelegate> delegate) override;

  // The page's frames of the host's own types: {"type":"pickCancel","id":N}. False for others.
  bool handleHostFrame(const bridge::Object& frame);

 private:
  const std::uint64_t sceneKey_;
  std::shared_ptr<PickRegistry> picks_;
  std::shared_ptr<bridge::FrameSink> out_;
  std::shared_ptr<platform::SerialQueue> mainQueue_;
};

}  // namespace velnor::host
