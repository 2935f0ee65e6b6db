// PTPluginProxy: the contract every messaging plug-in offers to both hubs, and the records of an
// outbound send (TransmissionTarget, SendResult) with their JSON forms.
//
// A plug-in registers the same proxy (a shared_ptr) with the perception hub and the transmission
// hub; both keep a reference until the plug-in unregisters.
#ifndef MAVREL_PERCEPTION_PLUGIN_PROXY_H_
#define MAVREL_PERCEPTION_PLUGIN_PROXY_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/perception/message.h"

namespace mavrel::perception {

// Where a message goes.
struct TransmissionTarget {
  std::string platform;
  std::optional<std::string> platform_user_id;  // a user to address
  std::optional<std::string> platform_chat_id;  // a conversation to address
};

// The outcome of one send.
struct SendResult {
  bool success = false;
  // Not sent again: an identical message went out within the de-duplication window.
  bool deduplicated = false;
  std::optional<std::string> platform_message_id;
  std::optional<std::string> error;  // why the message was not sent
};

// JSON forms, members in declared order, absent optionals left out.
nlohmann::ordered_json TransmissionTargetToJSON(const TransmissionTarget& target);
nlohmann::ordered_json SendResultToJSON(const SendResult& result);

// A messaging plug-in as both hubs see it.
//
// Thread safety: SendMessage may be called from several threads at once.
class PTPluginProxy {
 public:
  virtual ~PTPluginProxy() = default;

  // The platform name: the key of both hubs' registries and the Platform of every inbound
  // message of the plug-in. Never empty; never changes while registered.
  virtual std::string Platform() const = 0;

  // Delivers one message. A result with success true means the platform accepted it. A refusal
  // is either a result with success false and an error text, or a returned error; a value of
  // nullopt (no result and no error) counts as a failure.
  virtual Result<std::optional<SendResult>> SendMessage(const Context& ctx,
                                                        const TransmissionTarget& target,
                                                        const UnifiedMessage& message) = 0;
};

}  // namespace mavrel::perception

#endif  // MAVREL_PERCEPTION_PLUGIN_PROXY_H_
