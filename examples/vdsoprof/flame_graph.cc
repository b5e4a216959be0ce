/*
 * Turns counted call stacks into folded text or an SVG flame graph. On both routes frame names go
 * through CleanFrameName before stacks are compared, so names that clean to the same text merge.
 * The text route sums counts in a map keyed by the joined stack. The drawing route merges the
 * stacks into a tree held in a vector, flattens that depth first into positioned frames and writes
 * them as markup. Layout and label cutting work on unescaped names; escaping comes last, as text
 * is appended to the document. Nothing is kept between calls.
 */
#include "flame_graph.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <utility>

namespace zarnet {
namespace debugging_internal {
namespace {

// The drawing's fixed geometry, in pixels. Labels use a monospace font, so
// that how many characters fit is a division.
constexpr double kMarginX = 10;
// Room for the two centred text lines at baselines 24 and 44. The highest drawn row has its top
// edge exactly here.
constexpr double kTitleHeight = 56;
constexpr double kMarginBottom = 10;
constexpr double kFrameHeight = 16;
constexpr double kFontSize = 12;
// 7.2 pixels. FitLabel divides by it and the tests repeat the figure, so a change of font size has
// to reach both.
constexpr double kCharWidth = 0.6 * kFontSize;
constexpr double kLabelPadding = 3;

// Length of the well-formed UTF-8 sequence at s[i], or 0. Overlong forms,
// surrogates and code points past U+10FFFF are not well-formed: an XML
// parser refuses them.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the end
  // of the string fails the range checks below without a length test of its own.
  const auto byte = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // These bounds apply to the second byte alone, where overlong forms, surrogates and too large
  // code points show. For ED A0 80 the upper bound drops to 0x9f, A0 exceeds it, and the result is
  // 0.
  unsigned low = 0x80;
  unsigned high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
  }
  return length;
}

std::string JoinFrames(const std::vector<std::string>& frames) {
  std::string joined;
  for (const std::string& frame : frames) {
    // A cleaned name is never empty, so an empty string here means that this is the first frame.
    if (!joined.empty()) joined += ';';
    joined += CleanFrameName(frame);
  }
  return joined;
}

// The merged call tree: a node per distinct path from the root.
struct Node {
  std::string name;
  uint64_t count = 0;
  // The values index the node vector; pointers would dangle once push_back reallocates it.
  std::map<std::string, size_t> children;  // By name: a stable order.
};

// Node 0 is the root and its count becomes the total of the samples kept. Stacks main;f with 3 and
// main;g with 5 give all 8, main 8, f 3 and g 5. A recursive function gets a node per level, since
// nodes stand for paths and not for names.
std::vector<Node> MergeStacks(const std::vector<StackCount>& stacks) {
  std::vector<Node> nodes(1);
  nodes[0].name = "all";
  for (const StackCount& stack : stacks) {
    if (stack.frames.empty() || stack.count == 0) continue;
    size_t at = 0;
    nodes[0].count += stack.count;
    for (const std::string& frame : stack.frames) {
      std::string name = CleanFrameName(frame);
      const auto found = nodes[at].children.find(name);
      // The index that the push_back below will give a new node; replaced when the callee already
      // exists.
      size_t child = nodes.size();
      if (found != nodes[at].children.end()) {
        child = found->second;
      } else {
        // Copies the name into the map before the next line moves it away.
        nodes[at].children.emplace(name, child);
        nodes.push_back(Node{std::move(name), 0, {}});
      }
      nodes[child].count += stack.count;
      at = child;
    }
  }
  return nodes;
}

// Appends node `at` and, where wide enough, its callees, depth first.
// Positions come from whole sample offsets times one scale, so that
// siblings abut and never outgrow their caller whatever the rounding.
void PlaceFrames(const std::vector<Node>& nodes, size_t at, int depth,
                 int parent, uint64_t first_sample, double scale,
                 double min_width, std::vector<FlameFrame>* frames) {
  const Node& node = nodes[at];
  // Taken before the push, so it is this frame's own index, which its callees receive as their
  // parent.
  const int index = static_cast<int>(frames->size());
  frames->push_back(
      FlameFrame{node.name, node.count, depth, parent,
                 kMarginX + static_cast<double>(first_sample) * scale,
                 static_cast<double>(node.count) * scale});
  // Callees are packed from the left edge. With 10 samples, 6 of them in callees, the right-hand 4
  // samples' width stays bare and shows the caller's own time.
  uint64_t offset = first_sample;
  for (const auto& entry : node.children) {
    const Node& child = nodes[entry.second];
    // Skipping the whole subtree loses no frame that is wide enough, because a callee never has
    // more samples than its caller.
    if (static_cast<double>(child.count) * scale >= min_width) {
      PlaceFrames(nodes, entry.second, depth + 1, index, offset, scale,
                  min_width, frames);
    }
    // Advances for skipped callees too, so later siblings keep their place and a gap shows where
    // the narrow ones were.
    offset += child.count;
  }
}

// Expects unescaped text: a second pass would turn the ampersand of an entity into another entity.
void AppendEscaped(const std::string& text, std::string* out) {
  for (const char c : text) {
    switch (c) {
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '&':
        *out += "&amp;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&apos;";
        break;
      default:
        *out += c;
    }
  }
}

// The name cut, at a character boundary, to what `width` pixels hold, with
// ".." where it was cut; empty where not even three characters fit. Cut
// before escaping, so no entity is ever cut in two.
std::string FitLabel(const std::string& name, double width) {
  // At 60 pixels this is 54 / 7.2 = 7.5, so 7 characters fit and a longer name keeps its first 5
  // before the dots.
  const double fit = (width - 2 * kLabelPadding) / kCharWidth;
  // Must precede the conversion: a very narrow frame makes fit negative, which has no valid size_t
  // value. It also keeps max_chars - 2 at 1 or more.
  if (fit < 3) return "";
  const auto max_chars = static_cast<size_t>(fit);
  std::vector<size_t> starts;  // Byte offset of each character.
  // A malformed byte has length 0; counting it as one character keeps the loop moving.
  for (size_t i = 0; i < name.size();
       i += std::max<size_t>(1, Utf8SequenceLength(name, i))) {
    starts.push_back(i);
  }
  if (starts.size() <= max_chars) return name;
  return name.substr(0, starts[max_chars - 2]) + "..";
}

// A warm colour (reds, oranges, yellows) from a hash of the name, so a
// function keeps its colour from one graph to the next.
std::string FrameColour(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325;  // FNV-1a.
  for (const char c : name) {
    // The cast keeps bytes above 0x7f from being sign-extended where char is signed. The product
    // wraps modulo 2^64, as the hash intends.
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  // The remainders give red 205 to 255, green 0 to 230 and blue 0 to 55.
  const auto red = static_cast<unsigned>(205 + hash % 51);
  const auto green = static_cast<unsigned>((hash >> 16) % 231);
  const auto blue = static_cast<unsigned>((hash >> 32) % 56);
  return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," +
         std::to_string(blue) + ")";
}

// A number as SVG writes it: fixed point, `decimals` after the point.
std::string Number(double value, int decimals) {
  char text[48];
  const int length = std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  // snprintf returns the length it wanted, which can exceed the buffer, or a negative value on
  // error; the clamp keeps the copy within the characters written.
  const int kept = std::clamp(length, 0, static_cast<int>(sizeof(text)) - 1);
  return {text, static_cast<size_t>(kept)};
}

void AppendFrame(const FlameFrame& frame, uint64_t total, double image_height,
                 std::string* out) {
  // Rows grow upwards while SVG's y grows downwards. In a one-row image of height 82, row 0 has
  // its top edge at 82 - 10 - 16 = 56.
  const double y =
      image_height - kMarginBottom - (frame.depth + 1) * kFrameHeight;
  // The total is not zero here, because a layout without samples has no frames to append.
  const double share =
      100.0 * static_cast<double>(frame.count) / static_cast<double>(total);
  *out += "<g><title>";
  AppendEscaped(frame.name, out);
  *out += " (" + std::to_string(frame.count) + " samples, " + Number(share, 2) +
          "%)</title>";
  *out += R"(<rect x=")" + Number(frame.x, 3) + R"(" y=")" + Number(y, 1) +
          R"(" width=")" + Number(frame.width, 3) + R"(" height=")" +
          Number(kFrameHeight - 1, 1) + R"(" rx="2" fill=")" +
          FrameColour(frame.name) + R"("/>)";
  const std::string label = FitLabel(frame.name, frame.width);
  if (!label.empty()) {
    *out += R"(<text x=")" + Number(frame.x + kLabelPadding, 3) + R"(" y=")" +
            Number(y + kFrameHeight - 4, 1) + R"(">)";
    AppendEscaped(label, out);
    *out += "</text>";
  }
  *out += "</g>\n";
}

}  // namespace

std::string CleanFrameName(const std::string& name) {
  if (name.empty()) return "??";
  std::string clean;
  for (size_t i = 0; i < name.size();) {
    const size_t length = Utf8SequenceLength(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    // Consumes one byte only, so what follows is examined afresh: E2 followed by '(' becomes "?("
    // and the parenthesis survives.
    if (length == 0) {
      clean += '?';
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      clean += ' ';
    } else if (c == ';') {
      clean += ':';
    } else {
      clean.append(name, i, length);
    }
    i += length;
  }
  return clean;
}

std::string FoldedStacks(const std::vector<StackCount>& stacks) {
  std::map<std::string, uint64_t> merged;  // Sorted bytewise.
  for (const StackCount& stack : stacks) {
    if (stack.frames.empty() || stack.count == 0) continue;
    // Keys are cleaned and joined, so two stacks that differ only in replaced characters add up on
    // one line.
    merged[JoinFrames(stack.frames)] += stack.count;
  }
  std::string text;
  for (const auto& entry : merged) {
    text += entry.first;
    text += ' ';
    text += std::to_string(entry.second);
    text += '\n';
  }
  return text;
}

std::vector<FlameFrame> LayOutFlameGraph(const std::vector<StackCount>& stacks,
                                         const FlameGraphOptions& options) {
  const std::vector<Node> nodes = MergeStacks(stacks);
  std::vector<FlameFrame> frames;
  // Must come before the scale, which divides by this count.
  if (nodes[0].count == 0) return frames;
  const double scale =
      (options.width - 2 * kMarginX) / static_cast<double>(nodes[0].count);
  // The width test sits in the loop over callees, so the root is placed without one.
  PlaceFrames(nodes, 0, 0, -1, 0, scale, options.min_frame_width, &frames);
  return frames;
}

std::string FlameGraphSvg(const std::vector<StackCount>& stacks,
                          const FlameGraphOptions& options) {
  const std::vector<FlameFrame> frames = LayOutFlameGraph(stacks, options);
  int rows = 0;
  // Counts drawn rows only: pruned depth adds no height.
  for (const FlameFrame& frame : frames) rows = std::max(rows, frame.depth + 1);
  const uint64_t total = frames.empty() ? 0 : frames[0].count;
  const double width = options.width;
  const double height = kTitleHeight + rows * kFrameHeight + kMarginBottom;

  std::string svg =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";
  const std::string w = Number(width, 0);
  const std::string h = Number(height, 0);
  const std::string middle = Number(width / 2, 1);
  svg += R"(<svg version="1.1" xmlns="http://www.w3.org/2000/svg" width=")" +
         w + R"(" height=")" + h + R"(" viewBox="0 0 )" + w + " " + h +
         R"(" font-family="monospace" font-size=")" + Number(kFontSize, 0) +
         "\">\n<title>";
  AppendEscaped(options.title, &svg);
  svg += "</title>\n";
  // Painted first, since later SVG elements cover earlier ones.
  svg += R"(<rect x="0" y="0" width=")" + w + R"(" height=")" + h +
         R"(" fill="#ffffff"/>)" + "\n";
  svg += R"(<text x=")" + middle +
         R"(" y="24" font-size="17" text-anchor="middle">)";
  AppendEscaped(options.title, &svg);
  svg += "</text>\n";
  svg += R"(<text x=")" + middle + R"(" y="44" text-anchor="middle">)" +
         std::to_string(total) + (total == 1 ? " sample" : " samples") +
         "</text>\n";
  for (const FlameFrame& frame : frames) {
    AppendFrame(frame, total, height, &svg);
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace debugging_internal
}  // namespace zarnet
