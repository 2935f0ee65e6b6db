// Test support for the hub tests: a fake messaging platform (PTPluginProxy) that records what
// it is asked to send, a recorder of event-bus events that can wait until the bus has handed
// out everything published so far, and a capture of log lines. Test-only; header-only.
#ifndef MAVREL_PERCEPTION_HUB_TEST_SUPPORT_H_
#define MAVREL_PERCEPTION_HUB_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/log_capture.h"
#include "src/logging/logging.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/spine/eventbus.h"

namespace mavrel::perception::testing {

// A platform that accepts every message with the ids "m1", "m2", ... unless `reply` says
// otherwise. Safe for concurrent use.
class FakePlatform : public PTPluginProxy {
 public:
  struct Call {
    TransmissionTarget target;
    UnifiedMessage message;
  };
  using Reply = std::function<Result<std::optional<SendResult>>(int call_number)>;

  explicit FakePlatform(std::string name) : name_(std::move(name)) {}

  std::string Platform() const override { return name_; }

  Result<std::optional<SendResult>> SendMessage(const Context&, const TransmissionTarget& target,
                                                const UnifiedMessage& message) override {
    Reply reply;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{target, message});
      n = static_cast<int>(calls_.size());
      reply = reply_;
    }
    if (reply) return reply(n);
    return std::optional<SendResult>(
        SendResult{.success = true, .platform_message_id = "m" + std::to_string(n)});
  }

  void SetReply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Reply reply_;
};

// Records the events of one pattern. Drain publishes a marker and waits for it, so that every
// event published before the call has been delivered (the bus keeps publication order), and
// hands out the events recorded since the previous Drain.
class EventRecorder {
 public:
  EventRecorder(spine::EventBus* bus, std::string pattern) : bus_(bus) {
    unsubscribe_ =
        bus_->Subscribe(std::move(pattern), [this](const Context&, const spine::Event& e) {
          std::lock_guard lock(mu_);
          events_.push_back(e);
          return OK();
        });
    unsubscribe_marker_ = bus_->Subscribe(kMarker, [this](const Context&, const spine::Event& e) {
      std::lock_guard lock(mu_);
      markers_seen_ = e.data.get<int>();
      cv_.notify_all();
      return OK();
    });
  }
  ~EventRecorder() {
    unsubscribe_();
    unsubscribe_marker_();
  }

  std::vector<spine::Event> Drain() {
    int marker = 0;
    {
      std::lock_guard lock(mu_);
      marker = ++markers_sent_;
    }
    (void)bus_->Publish(Context::Background(), spine::Event{.type = kMarker, .data = marker});
    std::unique_lock lock(mu_);
    const bool seen =
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return markers_seen_ >= marker; });
    EXPECT_TRUE(seen) << "event bus did not deliver the marker";
    return std::exchange(events_, {});
  }

  // The new events of one type, after draining.
  std::vector<spine::Event> OfType(const std::string& type) {
    std::vector<spine::Event> out;
    for (spine::Event& e : Drain()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  static constexpr char kMarker[] = "test.marker";

  spine::EventBus* const bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spine::Event> events_;
  int markers_sent_ = 0;
  int markers_seen_ = 0;
  spine::UnsubscribeFunc unsubscribe_;
  spine::UnsubscribeFunc unsubscribe_marker_;
};

using LogCapture = logging::LogCapture;


}  // namespace mavrel::perception::testing

#endif  // MAVREL_PERCEPTION_HUB_TEST_SUPPORT_H_
