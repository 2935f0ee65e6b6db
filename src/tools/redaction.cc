/*
 * Finds protected bytes in output views and rebuilds the views with a mark in their place.
 * FindInView searches block by block, and Replaced joins the untouched slices and the marks for
 * both RedactedSlice and RedactedView. Ranges are always offsets into the original view, so they
 * do not fit the rebuilt one, whose size may differ.
 */
#include "src/tools/redaction.h"

#include <algorithm>

#include "src/tools/terminal_output.h"

namespace mavrel::tools {

namespace {
// Views are searched this much at a time (plus the matcher's reach on each side).
constexpr uint64_t kViewBlock = uint64_t{1} << 20;
}  // namespace

std::vector<TextRange> FindInView(const OutputView& view, const SecretMatcher& matcher) {
  std::vector<TextRange> found;
  if (matcher.empty()) return found;
  const uint64_t overlap = matcher.reach();
  // Each window is widened by the reach, so a match across a block's edge lies whole in one of
  // them. With a reach of 100, the second window starts at 1048476.
  for (uint64_t pos = 0; pos < view.Size(); pos += kViewBlock) {
    const uint64_t begin = pos >= overlap ? pos - overlap : 0;
    const uint64_t end = std::min(view.Size(), pos + kViewBlock + overlap);
    const std::string text = view.Read(begin, static_cast<size_t>(end - begin));
    for (const TextRange& r : matcher.Find(text)) {
      found.push_back({static_cast<size_t>(begin + r.begin), static_cast<size_t>(begin + r.end)});
    }
  }
  // Neighbouring windows overlap and can report the same match twice; merging leaves one.
  return MergeRanges(std::move(found));
}

namespace {

// `view`'s bytes from `offset` on, with `ranges` (in the view's offsets, sorted, merged, inside
// [offset, offset + length)) replaced.
OutputView Replaced(const OutputView& view, uint64_t offset, uint64_t length,
                    const std::vector<TextRange>& ranges) {
  OutputView out;
  uint64_t at = offset;
  for (const TextRange& r : ranges) {
    // The subtraction is unsigned, so an unsorted or overlapping range would wrap it.
    out.Append(view.Slice(at, r.begin - at));
    out.Append(OutputView::Literal(std::string(kRedactedMark)));
    at = r.end;
  }
  if (at < offset + length) out.Append(view.Slice(at, offset + length - at));
  return out;
}

}  // namespace

OutputView RedactedSlice(const OutputView& view, uint64_t offset, uint64_t length,
                         const SecretMatcher& matcher) {
  if (offset >= view.Size()) return OutputView();
  // Cannot wrap after the check above, and keeps offset + length within the view.
  length = std::min(length, view.Size() - offset);
  if (matcher.empty()) return view.Slice(offset, length);
  const uint64_t begin = offset - std::min<uint64_t>(offset, matcher.reach());
  const uint64_t end = std::min(view.Size(), offset + length + matcher.reach());
  std::vector<TextRange> inside;
  for (const TextRange& r : FindInView(view.Slice(begin, end - begin), matcher)) {
    // Clips a match to the part: for [100, 110), a match at [95, 104) becomes [100, 104). One
    // lying wholly in the margin ends with b >= e and is dropped.
    const uint64_t b = std::max<uint64_t>(begin + r.begin, offset);
    const uint64_t e = std::min<uint64_t>(begin + r.end, offset + length);
    if (b < e) inside.push_back({static_cast<size_t>(b), static_cast<size_t>(e)});
  }
  return Replaced(view, offset, length, inside);
}

std::string RedactedPrefix(const OutputView& view, size_t max_bytes, const SecretMatcher& matcher) {
  // Cut first, then redact: the mark may be longer than what it hides.
  const size_t cut = view.Prefix(max_bytes).size();
  // The result may exceed max_bytes: with a cap of 6, T= and four key bytes become T=[redacted],
  // 12 bytes.
  return RedactedSlice(view, 0, cut, matcher).ReadAll();
}

OutputView RedactedView(const OutputView& view, const SecretMatcher& matcher) {
  const std::vector<TextRange> ranges = FindInView(view, matcher);
  if (ranges.empty()) return view;
  return Replaced(view, 0, view.Size(), ranges);
}

void RedactViews(const SecretMatcher& matcher, std::initializer_list<OutputView*> views) {
  if (matcher.empty()) return;
  for (OutputView* v : views) *v = RedactedView(*v, matcher);
}

}  // namespace mavrel::tools
