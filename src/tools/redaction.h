// The terminal's side of redaction: the rule and the matcher (src/base/redaction.h) applied to
// output views, looking at the bytes around a part so that a secret cut by the part's ends still
// loses what lies inside.
#ifndef MAVREL_TOOLS_REDACTION_H_
#define MAVREL_TOOLS_REDACTION_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "src/base/redaction.h"

namespace mavrel::tools {

using ::mavrel::kMinFragmentedSecretBytes;
using ::mavrel::kMinSecretBytes;
using ::mavrel::kRedactedMark;
using ::mavrel::MergeRanges;
using ::mavrel::ProtectableSecret;
using ::mavrel::RedactSecrets;
using ::mavrel::ReplaceRanges;
using ::mavrel::SecretMatcher;
using ::mavrel::TextRange;

class OutputView;

// The protected ranges of a whole view, in the view's offsets; read in blocks, so that no more
// than a block and the matcher's reach is held at once.
std::vector<TextRange> FindInView(const OutputView& view, const SecretMatcher& matcher);
// The part [offset, offset + length) of `view` with the protected bytes replaced by
// "[redacted]"; matches are looked for in the bytes around the part as well, so a secret cut by
// the part's ends loses what lies inside.
OutputView RedactedSlice(const OutputView& view, uint64_t offset, uint64_t length,
                         const SecretMatcher& matcher);
// RedactedSlice of the first `max_bytes` bytes (cut back to a code-point boundary), read out.
std::string RedactedPrefix(const OutputView& view, size_t max_bytes, const SecretMatcher& matcher);
// `view` with every protected range replaced by the literal "[redacted]"; sizes, previews and
// saves of the result show no protected byte. The view itself when nothing matched.
OutputView RedactedView(const OutputView& view, const SecretMatcher& matcher);
// RedactedView of each view in place.
void RedactViews(const SecretMatcher& matcher, std::initializer_list<OutputView*> views);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_REDACTION_H_
