// A Kafka broker for tests and the devstack: librdkafka's mock cluster, which
// speaks the real protocol over TCP on 127.0.0.1, and a producer for it.
//
// The mock answers every lookup of an offset by time with "end", so a consumer
// that starts from the time it was built sees only what is produced once it
// reads from the end. That end is looked up after the partitions are
// assigned, and on a busy machine after a record produced meanwhile, which is
// then passed over: produce after `WaitForPosition`.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/kafka.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_mock_cluster_s rd_kafka_mock_cluster_t;

namespace testsupport {

class TestBroker {
 public:
  TestBroker();
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // host:port of the one broker.
  const std::string& bootstrap() const { return bootstrap_; }

  void CreateTopic(const std::string& topic, int partitions = 1);
  // Takes the broker down (its connections closed, new ones refused) or brings it back.
  void SetDown(bool down);
  // Produces one record and waits until the broker has it; throws on failure.
  void Produce(const std::string& topic, const std::string& value, const std::string& key = "",
               int partition = -1);

 private:
  rd_kafka_t* owner_ = nullptr;     // keeps the cluster alive
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  rd_kafka_t* producer_ = nullptr;
  std::string bootstrap_;
};

// Produces one record to the broker at `bootstrap` and waits until it has it;
// throws on failure.
void Produce(const std::string& bootstrap, const std::string& topic, const std::string& value);

// The librdkafka settings of a test's group session: short, so that the mock
// lets the next member in, and the group rebalances, soon after a member left.
std::vector<std::pair<std::string, std::string>> ShortSession();

// A consumer of `group` on `topic` of `broker` with a short session; throws
// when the client refuses its settings.
std::unique_ptr<base::kafka::Consumer> NewGroupConsumer(const TestBroker& broker, const std::string& group,
                                                        const std::string& topic);

// Polls `c` until it has its partitions of `topic` (one partition), knows
// where they start, and reads from their end: probe records are produced until the latest one comes back,
// which is returned (not marked handled). Throws after a minute, or when `c`
// polls records before any probe (nothing is produced before).
base::kafka::Record WaitForPosition(TestBroker& broker, const std::string& topic, base::kafka::Consumer& c);

// Polls `c` in short slices until it has partitions and knows where they
// start (Consumer::Held), without producing anything (for tests that need exact offsets and start the consumer at a
// stored position); throws after a minute, or when records come meanwhile.
void WaitAssigned(base::kafka::Consumer& c);

}  // namespace testsupport
