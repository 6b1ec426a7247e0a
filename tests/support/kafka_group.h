// Puts a consumer group's committed position at the end of a topic of the
// mock broker, so that the group's next member, whenever it joins, reads what
// is produced from then on. (A group without a committed offset would look the
// start up by time, which the mock answers with "end": records produced before
// the member joined would be passed over.)
#pragma once

#include <stdexcept>
#include <string>

#include "base/kafka.h"
#include "tests/support/kafka_broker.h"

namespace testsupport {

inline void CommitTopicEnd(TestBroker& broker, const std::string& group, const std::string& topic) {
  // A short session: the mock lets the next member in only once this one's session is over.
  auto c = NewGroupConsumer(broker, group, topic);
  base::kafka::Record probe = WaitForPosition(broker, topic, *c);
  if (!c->MarkHandled(probe).ok() || !c->Close().ok()) {
    throw std::runtime_error("cannot commit the position of group " + group);
  }
}

}  // namespace testsupport
