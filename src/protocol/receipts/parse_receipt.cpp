#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/receipts/receipts.h"

namespace kestrel::receipts {

Result<ParsedReceipt> parseReceipt(const core::OwnAddresses& own, const binary::Node& node) {
  auto source = core::ParseMessageSource(own, node, false);
  if (!source) return Fail(source.error());
  ParsedReceipt out;
  events::Receipt& receipt = out.receipt;
  static_cast<types::MessageSource&>(receipt) = std::move(*source);
  auto ag = node.AttrGetter();
  receipt.Timestamp = ag.UnixTime("t");
  receipt.Type = ag.OptionalString("type");
  receipt.MessageSender = ag.OptionalJIDOrEmpty("recipient");
  if (receipt.IsGroup && receipt.Sender.IsEmpty()) {
    out.grouped = true;
    out.participants = node.GetChildrenByTag("participants");
    if (out.participants.empty()) {
      return Fail(Error::Make<core::ElementMissingError>("participants", "grouped receipt"));
    }
    if (auto err = ag.Error()) return Fail(Errorf("failed to parse read receipt attrs: %+v", *err));
    return out;
  }
  const std::string id = ag.String("id");
  if (auto err = ag.Error()) return Fail(Errorf("failed to parse read receipt attrs: %+v", *err));
  receipt.MessageIDs.push_back(id);
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildrenByTag("item")) {
      auto iag = item.AttrGetter();
      std::string item_id = iag.String("id");
      if (auto err = iag.Error()) return Fail(Errorf("failed to parse read receipt attrs: %+v", *err));
      receipt.MessageIDs.push_back(std::move(item_id));
    }
  }
  return out;
}

}  // namespace kestrel::receipts
