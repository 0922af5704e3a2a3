#include "host/page_view.h"

namespace velnor::host {

PageView::PageView(std::uint64_t sceneKey, std::shared_ptr<PickRegistry> picks, std::shared_ptr<bridge::FrameSink> out,
                   std::shared_ptr<platform::SerialQueue> mainQueue)
    : sceneKey_(sceneKey), picks_(std::move(picks)), out_(std::move(out)), mainQueue_(std::move(mainQueue)) {}

void PageView::presentDocumentPicker(std::weak_ptr<bridge::DocumentPickerDelegate> delegate) {
  const std::uint64_t id = picks_->open(sceneKey_, PickRegistry::Pick{std::move(delegate), mainQueue_});
  bridge::Object frame;
  frame["type"] = "pickFile";
  frame["id"] = id;
  out_->send(bridge::json::serialize(frame));
}

bool PageView::handleHostFrame(const bridge::Object& frame) {
  const auto* type = frame.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "pickCancel") return false;
  // An id that is not open (already answered, replaced, or not a number) is ignored: the page
  // may cancel a chooser the host has forgotten.
  if (const auto* id = frame.if_contains("id"); id != nullptr && id->is_uint64()) {
    picks_->cancel(sceneKey_, id->get_uint64());
  } else if (id != nullptr && id->is_int64() && id->get_int64() > 0) {
    picks_->cancel(sceneKey_, static_cast<std::uint64_t>(id->get_int64()));
  }
  return true;
}

}  // namespace velnor::host
