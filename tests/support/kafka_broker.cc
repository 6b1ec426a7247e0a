/*
 * Runs a one-broker librdkafka mock cluster, plus helpers that write to it and wait on consumers
 * of it. The cluster is made from a client handle, so the constructor first makes a bare producer,
 * owner_, builds the cluster on it, then makes a second producer aimed at the cluster's bootstrap
 * address. The destructor tears them down in the reverse order. Every record goes through
 * ProduceWith, which waits for the client's queue to drain before it returns.
 */
#include "tests/support/kafka_broker.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace testsupport {

namespace {

// An empty bootstrap leaves bootstrap.servers unset, as the constructor needs for owner_. A
// setting the client rejects destroys conf before the throw.
rd_kafka_t* NewProducer(const std::string& bootstrap) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const char* k, const char* v) {
    if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(std::string("test broker: ") + err);
    }
  };
  if (!bootstrap.empty()) set("bootstrap.servers", bootstrap.c_str());
  set("log_level", "2");
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) throw std::runtime_error(std::string("test broker: ") + err);
  return rk;
}

}  // namespace

TestBroker::TestBroker() {
  owner_ = NewProducer("");
  cluster_ = rd_kafka_mock_cluster_new(owner_, 1);
  if (cluster_ == nullptr) {
    // A constructor that throws gets no destructor call, so owner_ is freed here.
    rd_kafka_destroy(owner_);
    throw std::runtime_error("test broker: cannot create the mock cluster");
  }
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  producer_ = NewProducer(bootstrap_);
}

TestBroker::~TestBroker() {
  if (producer_ != nullptr) {
    // Waits up to 2 s for records still queued before the producer is destroyed.
    rd_kafka_flush(producer_, 2000);
    rd_kafka_destroy(producer_);
  }
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (owner_ != nullptr) rd_kafka_destroy(owner_);
}

void TestBroker::CreateTopic(const std::string& topic, int partitions) {
  // A replication factor of 1, the only one a single broker can hold.
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("test broker: create topic " + topic + ": " + rd_kafka_err2str(err));
  }
}

void TestBroker::SetDown(bool down) {
  // The mock numbers its one broker 1, so that id is what goes down or comes back.
  rd_kafka_resp_err_t err = down ? rd_kafka_mock_broker_set_down(cluster_, 1) : rd_kafka_mock_broker_set_up(cluster_, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(std::string("test broker: ") + rd_kafka_err2str(err));
}

namespace {

void ProduceWith(rd_kafka_t* producer, const std::string& topic, const std::string& value, const std::string& key,
                 int partition) {
  // A negative partition becomes RD_KAFKA_PARTITION_UA, so the partitioner picks one. An empty key
  // is sent as no key. F_COPY makes the client copy value and key, so the strings need not outlive
  // the call.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      producer, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition < 0 ? RD_KAFKA_PARTITION_UA : partition),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_KEY(key.empty() ? nullptr : const_cast<char*>(key.data()), key.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error(std::string("test broker: produce: ") + rd_kafka_err2str(err));
  }
  // producev only queues the record; flush waits up to 30 s for the queue to drain.
  if (rd_kafka_flush(producer, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("test broker: produce: not delivered within 30 s");
  }
}

}  // namespace

void TestBroker::Produce(const std::string& topic, const std::string& value, const std::string& key,
                         int partition) {
  ProduceWith(producer_, topic, value, key, partition);
}

void Produce(const std::string& bootstrap, const std::string& topic, const std::string& value) {
  // Each call makes a producer of its own and destroys it on both the failing and the normal path.
  rd_kafka_t* p = NewProducer(bootstrap);
  try {
    ProduceWith(p, topic, value, "", -1);
  } catch (...) {
    rd_kafka_destroy(p);
    throw;
  }
  rd_kafka_destroy(p);
}

std::vector<std::pair<std::string, std::string>> ShortSession() {
  return {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
}

std::unique_ptr<base::kafka::Consumer> NewGroupConsumer(const TestBroker& broker, const std::string& group,
                                                        const std::string& topic) {
  auto c = base::kafka::Consumer::New(
      {.brokers = broker.bootstrap(), .group = group, .topic = topic, .settings = ShortSession()});
  if (!c.ok()) throw std::runtime_error(c.status().ToString());
  return *std::move(c);
}

base::kafka::Record WaitForPosition(TestBroker& broker, const std::string& topic, base::kafka::Consumer& c) {
  // patience bounds both phases together at a minute; giveUp releases it once a probe is back.
  auto [patience, giveUp] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // A non-empty Held means some assigned partitions do not yet know where they start.
  while (c.Assignment().empty() || !c.Held().empty()) {
    if (patience.Done()) throw std::runtime_error("kafka consumer of " + topic + " got no partitions within a minute");
    auto [ctx, cancel] = base::WithTimeout(patience, std::chrono::milliseconds(200));
    auto res = c.Poll(ctx);
    cancel();
    if (!res.records.empty()) throw std::runtime_error("records polled before the test produced any");
  }
  std::optional<base::kafka::Record> latest;
  for (int n = 1; !latest; n++) {
    if (patience.Done()) throw std::runtime_error("kafka consumer of " + topic + ": no probe came back within a minute");
    // Probes are numbered so a late one can be told apart. If probe 1 turns up during probe 2's
    // wait, it does not match and is passed over; only probe 2 ends the loop.
    const std::string probe = "position probe " + std::to_string(n);
    broker.Produce(topic, probe);
    // Earlier probes may come now; another one is produced when this one has
    // not come within a few seconds.
    auto [wait, stop] = base::WithTimeout(patience, std::chrono::seconds(5));
    // The 5 s wait is derived from patience. When it ends without the probe, the outer loop
    // produces the next one.
    while (!latest && !wait.Done()) {
      for (base::kafka::Record& r : c.Poll(wait).records) {
        if (r.value == probe) latest = std::move(r);
      }
    }
    stop();
  }
  giveUp();
  return *std::move(latest);
}

void WaitAssigned(base::kafka::Consumer& c) {
  // Uses a steady-clock deadline instead of a context. Each slice derives from Background, so the
  // last poll may run up to 200 ms past the minute.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (c.Assignment().empty() || !c.Held().empty()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("kafka consumer got no partitions");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto res = c.Poll(ctx);
    cancel();
    if (!res.records.empty()) throw std::runtime_error("records polled before the test produced any");
  }
}

}  // namespace testsupport
