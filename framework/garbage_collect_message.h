#pragma once
// The periodic tick that makes the root actor collect closed and idle actors. The framework
// hands it to eventGarbageCollect instead of event, so actors' own handlers never see it.
#include "framework/message.h"

class GarbageCollectMessage : public Message {
 public:
  explicit GarbageCollectMessage(const AutomataId& root) : Message(root, AutomataId()) {}
  std::string toString() const override { return "GarbageCollectMessage id=" + getAutomataId().toString(); }
};
