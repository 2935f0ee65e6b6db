// multimodal_analyze: hands images, videos and documents together with an analysis prompt to a
// vision-capable model and returns the model's text answer. Every call stands alone: the tool
// numbers and names each attached item, tells the model so in a fixed preamble, and refuses a
// prompt that refers to earlier pictures without naming every attached item. Local files are
// read whole and sent as base64 data URLs inside one user message; what one call sends is
// capped (kMultimodalMaxCallBytes).
//
// MultimodalAnalyzeTool is read-only after construction and safe for concurrent calls; the
// completer must be safe for concurrent use.
#ifndef MAVREL_TOOLS_MULTIMODAL_H_
#define MAVREL_TOOLS_MULTIMODAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "src/tools/private_files.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// The purpose setting and its fallback (a stored empty value also gives the fallback).
inline constexpr char kMultimodalPurposeKey[] = "tools.multimodal.purpose";
inline constexpr char kDefaultMultimodalPurpose[] = "tool_multimodal";
// Largest local media file the tool reads.
inline constexpr int64_t kMultimodalMaxFileBytes = 32 << 20;
// The most media one call sends, all items together as they go to the model (the data URLs of
// local files, the URLs given): a request carries every item at once, and the gateway and its
// providers hold a few copies of it.
inline constexpr int64_t kMultimodalMaxCallBytes = 48 << 20;

// The model access of the tool (the gateway's Complete).
class MultimodalCompleter {
 public:
  virtual ~MultimodalCompleter() = default;
  virtual Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                              const std::vector<llm::ModelMessage>& messages,
                                              const std::vector<llm::CallOption>& options) = 0;
};

// A completer over anything with the gateway's Complete (not owned, must outlive it).
template <typename Gateway>
class GatewayCompleter final : public MultimodalCompleter {
 public:
  explicit GatewayCompleter(Gateway* gateway) : gateway_(gateway) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return gateway_->Complete(ctx, purpose, messages, options);
  }

 private:
  Gateway* gateway_;
};

// What the model is told about one item: the kind ("图片", "视频", "文档" or "文件") and name.
struct MediaReference {
  std::string kind;
  std::string name;
};

class MultimodalAnalyzeTool final : public Tool {
 public:
  // `completer` may be null: every call then fails with "llm manager unavailable".
  // A file the model names that is one of `private_files` (when given) is refused with its
  // refusal text, before it is read and by what was opened.
  MultimodalAnalyzeTool(std::shared_ptr<MultimodalCompleter> completer, std::string purpose,
                        std::shared_ptr<const PrivateFiles> private_files = nullptr)
      : completer_(std::move(completer)),
        purpose_(std::move(purpose)),
        private_(std::move(private_files)) {}
  ToolDefinition Definition() const override;
  // Never returns an error.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
  const std::string& purpose() const { return purpose_; }

 private:
  std::shared_ptr<MultimodalCompleter> completer_;
  std::string purpose_;
  std::shared_ptr<const PrivateFiles> private_;
};

// The purpose from a setting value: its text, "tool_multimodal" when empty.
std::string MultimodalPurpose(const nlohmann::json& setting);

// The media items of a call, in order: "media", "media_list", then the legacy arrays.
Result<std::vector<nlohmann::json>> MediaFromArgs(const Args& args);
// Item `n` (from 1) described; errors for none or several sources.
Result<MediaReference> DescribeMedia(const nlohmann::json& item, int n);
// The MIME type by the extension of the path's last element.
std::string GuessMIME(std::string_view path);
// An error when the prompt refers to earlier media without naming every item.
Status ValidateHistoricalMediaReferences(std::string_view prompt,
                                         const std::vector<MediaReference>& refs);
std::string ScopedMultimodalPrompt(std::string_view prompt, const std::vector<MediaReference>& refs);
// The content parts of the one user message. Local files are read with ReadRegularFile under
// `ctx`: only regular files, at most kMultimodalMaxFileBytes each, one at a time, each encoded
// before the next is read. Media of more than kMultimodalMaxCallBytes in all are refused, by
// the files' sizes before any is read. A file of `private_files` (when given) is refused.
Result<std::vector<llm::ContentPart>> BuildMultimodalContent(
    const Context& ctx, std::string_view prompt, const std::vector<nlohmann::json>& items,
    const PrivateFiles* private_files = nullptr);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_MULTIMODAL_H_
