/*
 * Checks the folded text, the layout and the SVG against answers worked out separately from the
 * same input stacks. PrefixCounts gives the expected samples per path, and CheckGeometry holds a
 * layout against them, finding a frame's path through its parent links. For the two text outputs,
 * ParseFolded and SvgFrames read the result back into structures that can be compared. The
 * expected values share CleanFrameName with the code under test, so that function has a table of
 * literal cases of its own.
 */
#include "flame_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zarnet {
namespace debugging_internal {
namespace {

using Path = std::vector<std::string>;

// Samples per cleaned path prefix, counted straight from the stacks: what
// every drawn frame's count must be.
std::map<Path, uint64_t> PrefixCounts(const std::vector<StackCount>& stacks) {
  // Stacks main;f with 3 and main;g with 5 give 8 for the empty path, 8 for main, 3 for main;f and
  // 5 for main;g. The empty path stands for row 0.
  std::map<Path, uint64_t> counts;
  for (const StackCount& stack : stacks) {
    if (stack.frames.empty()) continue;
    Path path;
    counts[path] += stack.count;
    for (const std::string& frame : stack.frames) {
      path.push_back(CleanFrameName(frame));
      counts[path] += stack.count;
    }
  }
  // Stacks with a zero count have left entries that no frame will match, so they go. erase returns
  // the next iterator, as the erased one can't be advanced.
  for (auto it = counts.begin(); it != counts.end();) {
    it = it->second == 0 ? counts.erase(it) : std::next(it);
  }
  return counts;
}

// Climbs the parent links and stops at row 0 without adding its name, so row 0 has the empty path,
// just as in PrefixCounts.
Path PathOf(const std::vector<FlameFrame>& frames, int index) {
  Path path;
  for (; frames[index].parent >= 0; index = frames[index].parent) {
    path.insert(path.begin(), frames[index].name);
  }
  return path;
}

// Samples of the callees of `caller` whose names sort before `name`: how
// far from its caller's left edge a frame starts, in samples, whether those
// callees are drawn or not.
uint64_t SamplesBefore(const std::map<Path, uint64_t>& counts,
                       const Path& caller, const std::string& name) {
  uint64_t before = 0;
  for (const auto& entry : counts) {
    const Path& path = entry.first;
    // The length test admits direct callees alone, and it must come first: it guarantees that path
    // has enough elements for std::equal and a last one for back(). With a at 3 and b at 4 under
    // main, asking for b gives 3.
    if (path.size() == caller.size() + 1 &&
        std::equal(caller.begin(), caller.end(), path.begin()) &&
        path.back() < name) {
      before += entry.second;
    }
  }
  return before;
}

// Each drawn frame: its count is its prefix's, its width its count times
// the scale of the whole, and it starts where the samples of the callees
// named before it end, within its caller. Returns the paths drawn.
std::map<Path, int> CheckGeometry(const std::vector<StackCount>& stacks,
                                  const std::vector<FlameFrame>& frames,
                                  const FlameGraphOptions& options) {
  const std::map<Path, uint64_t> expected = PrefixCounts(stacks);
  std::map<Path, int> drawn;
  const double eps = 1e-6;
  // Needs at least one frame. Row 0 holds all the samples, so its width over its count gives the
  // pixels per sample that the other frames must share.
  const double scale = frames[0].width / static_cast<double>(frames[0].count);
  EXPECT_EQ(frames[0].name, "all");
  EXPECT_EQ(frames[0].parent, -1);
  // Equal margins put the middle of row 0 at the middle of the image: at width 600 it starts at
  // 10, is 580 wide and is centred on 300.
  EXPECT_NEAR(frames[0].x + frames[0].width / 2, options.width / 2.0, eps);
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    const FlameFrame& frame = frames[i];
    const Path path = PathOf(frames, i);
    SCOPED_TRACE(testing::PrintToString(path));
    // A second frame with the same path means that siblings of one name were not merged.
    EXPECT_TRUE(drawn.emplace(path, i).second) << "drawn twice";
    const auto found = expected.find(path);
    EXPECT_NE(found, expected.end()) << "no stack passes through it";
    // EXPECT_NE records the failure but goes on, so the end iterator has to be skipped before it
    // is dereferenced.
    if (found == expected.end()) continue;
    EXPECT_EQ(frame.count, found->second);
    EXPECT_NEAR(frame.width, static_cast<double>(frame.count) * scale, eps);
    if (frame.parent < 0) continue;  // Row 0 is drawn however narrow.
    EXPECT_GE(frame.width, options.min_frame_width);
    const FlameFrame& caller = frames[frame.parent];
    // Callers come before their callees, so one forward pass over the frames meets a parent before
    // it is referred to.
    EXPECT_LT(frame.parent, i);
    EXPECT_EQ(frame.depth, caller.depth + 1);
    const Path caller_path(path.begin(), path.end() - 1);
    const double before =
        static_cast<double>(SamplesBefore(expected, caller_path, frame.name));
    // The offset includes callees too narrow to be drawn, so this fails if a layout closes the
    // gaps they leave.
    EXPECT_NEAR(frame.x, caller.x + before * scale, eps);
    EXPECT_LE(frame.x + frame.width, caller.x + caller.width + eps);
  }
  return drawn;
}

struct TreeCase {
  const char* what;
  std::vector<StackCount> stacks;
};

TEST(FlameGraphLayoutTest, FramesCoverTheirSamplesWithinTheirCallers) {
  // Two cases worth tracing: the names that are equal once cleaned leave a:b with 3 samples and "x
  // y" with 7, of which 3 go on into z. The deep chain shares its first recurse with the other
  // stack, so that frame has 1001 samples, while the 59 recursive levels above it have one each.
  const TreeCase cases[] = {
      {"one stack", {{{"main", "f", "g"}, 7}}},
      {"shared root, two leaves", {{{"main", "f"}, 3}, {{"main", "g"}, 5}}},
      {"distinct roots", {{{"a"}, 1}, {{"b", "c"}, 2}, {{"d"}, 4}}},
      {"equal stacks merged", {{{"main", "f"}, 2}, {{"main", "f"}, 9}}},
      {"self time in a caller", {{{"main"}, 4}, {{"main", "f", "g"}, 6}}},
      {"same name under two callers",
       {{{"main", "a", "leaf"}, 3}, {{"main", "b", "leaf"}, 4}}},
      {"names equal once cleaned",
       {{{"a;b"}, 1}, {{"a:b"}, 2}, {{"x\ny", "z"}, 3}, {{"x y"}, 4}}},
      {"empty and zero stacks left out",
       {{{}, 5}, {{"main", "f"}, 0}, {{"main", "g"}, 2}}},
      {"a deep chain",
       {{Path(60, "recurse"), 1}, {{"recurse", "other"}, 1000}}},
  };
  for (const TreeCase& test : cases) {
    SCOPED_TRACE(test.what);
    FlameGraphOptions options;
    options.width = 600;
    options.min_frame_width = 0;
    const std::vector<FlameFrame> frames =
        LayOutFlameGraph(test.stacks, options);
    // An assertion that stops the test, because CheckGeometry reads frames[0] at once.
    ASSERT_FALSE(frames.empty());
    const std::map<Path, int> drawn =
        CheckGeometry(test.stacks, frames, options);
    // Nothing is pruned at width 0: every prefix is a frame.
    EXPECT_EQ(drawn.size(), PrefixCounts(test.stacks).size());
    // The first row adds up to every sample, as row 0 says.
    uint64_t first_row = 0;
    double first_row_width = 0;
    for (const FlameFrame& frame : frames) {
      if (frame.depth != 1) continue;
      first_row += frame.count;
      first_row_width += frame.width;
    }
    // A stack that counts has at least one frame, so row 0 has no time of its own and row 1 must
    // fill it completely. With the distinct roots that is 1 + 2 + 4 = 7.
    EXPECT_EQ(first_row, frames[0].count);
    EXPECT_NEAR(first_row_width, frames[0].width, 1e-6);
  }
}

TEST(FlameGraphLayoutTest, NoSamplesNoFrames) {
  // No stacks at all, and below it stacks that are all left out, must both end in an empty layout
  // before any division by the total.
  EXPECT_TRUE(LayOutFlameGraph({}, FlameGraphOptions()).empty());
  EXPECT_TRUE(
      LayOutFlameGraph({{{}, 3}, {{"f"}, 0}}, FlameGraphOptions()).empty());
}

TEST(FlameGraphLayoutTest, NarrowFramesAreLeftOutButTheirSamplesStay) {
  // 1000 samples in one callee and 40 of one sample each, with callees of
  // their own, named to lie left of it: at 200 pixels a sample is 0.17
  // pixels wide.
  std::vector<StackCount> stacks = {{{"main", "big", "leaf"}, 1000}};
  // The underscore names sort before "big", so leaving these frames out would shift "big" to the
  // left if their samples were forgotten.
  for (int i = 0; i < 40; ++i) {
    stacks.push_back({{"main", "a_tiny" + std::to_string(i), "below"}, 1});
  }
  const std::map<Path, uint64_t> counts = PrefixCounts(stacks);
  // With 180 pixels for 1040 samples, a single sample passes 0.0 and 0.1 but not 1.0. At 150 the
  // big callee still passes with about 173 pixels, and at 1000 even main fails, which leaves row 0
  // alone.
  for (const double min_width : {0.0, 0.1, 1.0, 150.0, 1000.0}) {
    SCOPED_TRACE(min_width);
    FlameGraphOptions options;
    options.width = 200;
    options.min_frame_width = min_width;
    const std::vector<FlameFrame> frames = LayOutFlameGraph(stacks, options);
    const std::map<Path, int> drawn = CheckGeometry(stacks, frames, options);
    const double sample_width = frames[0].width / 1040;
    EXPECT_EQ(frames[0].count, 1040u);
    // A frame is drawn exactly when it and all its callers are wide enough.
    for (const auto& entry : counts) {
      const Path& path = entry.first;
      bool wide_enough = true;
      Path prefix;
      for (const std::string& name : path) {
        prefix.push_back(name);
        const double width =
            static_cast<double>(counts.at(prefix)) * sample_width;
        // Stays false once a prefix is too narrow, since a frame can't be drawn without its
        // callers.
        wide_enough = wide_enough && width >= min_width;
      }
      EXPECT_EQ(drawn.count(path) != 0, wide_enough || path.empty())
          << testing::PrintToString(path);
    }
  }
}

// Malformed input costs one '?' per rejected byte. The surrogate's three bytes fail one after the
// other and give three, while in the last case only the lead byte is replaced and the parenthesis
// after it is kept.
TEST(FlameGraphNamesTest, CleanedForBothFormats) {
  const struct {
    std::string name;
    std::string clean;
  } cases[] = {
      {"", "??"},
      {"plain", "plain"},
      {"a;b;;c", "a:b::c"},
      {"line\nbreak\r\ttab\x7f", "line break  tab "},
      {"f(std::map<int, int> const&)", "f(std::map<int, int> const&)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},
      {"\xff\xfe", "??"},
      {"\xc0\xaf", "??"},            // Overlong '/'.
      {"\xed\xa0\x80", "???"},       // A surrogate.
      {"\xf4\x90\x80\x80", "????"},  // Past U+10FFFF.
      {"cut\xe2\x82", "cut??"},      // Ends inside a character.
      {"\xe2(", "?("},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(CleanFrameName(test.name), test.clean)
        << testing::PrintToString(test.name);
  }
}

// The folded text read back: stack per line, the count after its last
// space, frames split at ';'.
std::map<Path, uint64_t> ParseFolded(const std::string& text) {
  std::map<Path, uint64_t> stacks;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // Names may hold spaces and even digits, as "b with spaces 12" does, so only the last space
    // can separate the count.
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    Path frames;
    for (size_t from = 0;;) {
      const size_t semicolon = line.find(';', from);
      // The last frame has no semicolon after it; find then returns npos, and the minimum ends the
      // frame at the space before the count.
      frames.push_back(line.substr(from, std::min(semicolon, space) - from));
      if (semicolon == std::string::npos || semicolon > space) break;
      from = semicolon + 1;
    }
    // Merged output has one line per stack, so a repeat is a failure in itself. Without this check
    // the assignment below would silently replace the first count.
    EXPECT_EQ(stacks.count(frames), 0u) << "a stack written twice: " << line;
    stacks[frames] = std::stoull(line.substr(space + 1));
  }
  // After the loop start lies just past the last newline, which is the end of the text only if
  // nothing follows that newline. Empty text passes with 0.
  EXPECT_EQ(start, text.size()) << "the last line is not ended";
  return stacks;
}

TEST(FoldedStacksTest, ReadsBackAsTheMergedCleanedStacks) {
  const std::vector<StackCount> stacks = {
      {{"main", "operator<<(std::ostream&, char const*)", "write"}, 4},
      {{"main", "f;g"}, 2},
      {{"main", "f", "g"}, 3},
      {{"main", "two\nlines"}, 1},
      {{"main", "f", "g"}, 5},
      {{"b with spaces 12", "x"}, 7},
      {{"main"}, 6},
      {{}, 9},
      {{"zero"}, 0},
  };
  const std::string folded = FoldedStacks(stacks);
  // Keyed by the list of names and not by a joined string, so a mistake in joining can't hide in
  // both sides. The two main, f, g stacks add up to 8, while "f;g" becomes the single frame f:g
  // and stays a stack of its own with 2.
  std::map<Path, uint64_t> expected;
  for (const StackCount& stack : stacks) {
    if (stack.frames.empty() || stack.count == 0) continue;
    Path clean;
    for (const std::string& frame : stack.frames) {
      clean.push_back(CleanFrameName(frame));
    }
    expected[clean] += stack.count;
  }
  EXPECT_EQ(ParseFolded(folded), expected) << folded;
  // Sorted: the same lines in byte order.
  std::vector<std::string> lines;
  for (size_t start = 0, end;
       (end = folded.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(folded.substr(start, end - start));
  }
  // std::string compares its characters as unsigned bytes, which is the order wanted here.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << folded;
  EXPECT_EQ(FoldedStacks({}), "");
}

// Every '<' opens markup and every '&' an entity that XML predefines, so a
// name can neither end a tag nor start one; and the text is UTF-8.
void ExpectMarkupOnlyWhereMeant(const std::string& svg) {
  static const char* const kEntities[] = {"&lt;", "&gt;", "&amp;", "&quot;",
                                          "&apos;"};
  for (size_t i = 0; i < svg.size(); ++i) {
    if (svg[i] == '&') {
      bool known = false;
      for (const char* entity : kEntities) {
        // Compares just as many characters as the entity has, starting at the ampersand, so
        // whatever follows the entity doesn't matter.
        known = known || svg.compare(i, std::strlen(entity), entity) == 0;
      }
      EXPECT_TRUE(known) << svg.substr(i, 12);
    } else if (svg[i] == '<') {
      const char next = i + 1 < svg.size() ? svg[i + 1] : '\0';
      EXPECT_TRUE(next == '?' || next == '!' || next == '/' ||
                  (next >= 'a' && next <= 'z'))
          << svg.substr(i, 12);
    }
  }
  for (size_t start = 0, end;
       (end = svg.find('\n', start)) != std::string::npos; start = end + 1) {
    // Cleaning changes nothing else than the entities' ';'.
    std::string line = svg.substr(start, end - start);
    std::replace(line.begin(), line.end(), ';', ':');
    EXPECT_EQ(CleanFrameName(line), line) << "not UTF-8, or control characters";
  }
}

// A drawn frame as the SVG holds it: its tooltip and label unescaped.
struct SvgFrame {
  std::string name;  // The tooltip without its " (N samples, P%)".
  std::string tooltip;
  double width;
  std::string label;  // Empty where none is drawn.
  std::string fill;
};

std::string Unescape(std::string text) {
  static const char* const kEntities[][2] = {
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&amp;", "&"}};  // Last, so that "&amp;lt;" stays "&lt;".
  for (const auto& entity : kEntities) {
    // Moves past the replacement each time, so a character just produced is not read as the start
    // of another entity.
    for (size_t at = 0; (at = text.find(entity[0], at)) != std::string::npos;
         at += std::strlen(entity[1])) {
      text.replace(at, std::strlen(entity[0]), entity[1]);
    }
  }
  return text;
}

std::string Between(const std::string& text, size_t from, const char* open,
                    const char* close) {
  // A missing opening text gives an empty result, also when from is npos after a failed search. A
  // missing closing text gives everything up to the end.
  const size_t start = text.find(open, from);
  if (start == std::string::npos) return "";
  const size_t end = text.find(close, start + std::strlen(open));
  return text.substr(start + std::strlen(open),
                     end - start - std::strlen(open));
}

std::vector<SvgFrame> SvgFrames(const std::string& svg) {
  std::vector<SvgFrame> frames;
  // Frame names are escaped and the rest of the document has no g elements, so a match here begins
  // a drawn frame.
  for (size_t at = svg.find("<g>"); at != std::string::npos;
       at = svg.find("<g>", at + 1)) {
    const std::string group = svg.substr(at, svg.find("</g>", at) - at);
    SvgFrame frame;
    frame.tooltip = Unescape(Between(group, 0, "<title>", "</title>"));
    // Searches from the end, because a name may itself contain a space and a parenthesis; the last
    // such pair starts the sample count.
    frame.name = frame.tooltip.substr(0, frame.tooltip.rfind(" ("));
    // Starts at the rectangle, so text in the tooltip before it can't be taken for the attribute.
    frame.width =
        std::stod(Between(group, group.find("<rect"), "width=\"", "\""));
    frame.fill = Between(group, 0, "fill=\"", "\"");
    const size_t text = group.find("<text");
    if (text != std::string::npos) {
      frame.label = Unescape(Between(group, text, ">", "</text>"));
    }
    frames.push_back(frame);
  }
  return frames;
}

size_t Utf8Chars(const std::string& text) {
  size_t chars = 0;
  // Counts the bytes that are not continuation bytes, which is the number of characters in
  // well-formed UTF-8. Two dots after one accented letter make 4 bytes but 3 characters.
  for (const char c : text)
    chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return chars;
}

TEST(FlameGraphSvgTest, NamesAreEscapedWholeInTooltipsAndCutInLabels) {
  const std::string hostile =
      "std::vector<std::pair<A&, B>>::at<'x', \"y\">(int);&amp;";
  // Cleaning comes before escaping: the semicolons in the input turn into colons first, and then
  // its ampersands are escaped, which is why the text ends in "&amp;amp:".
  const std::string escaped =
      "std::vector&lt;std::pair&lt;A&amp;, B&gt;&gt;::at&lt;&apos;x&apos;, "
      "&quot;y&quot;&gt;(int):&amp;amp:";
  std::string accented;  // Two bytes a character.
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";
  // Names drawn at several widths: cut, whole, and too narrow for a label.
  const std::vector<StackCount> stacks = {
      {{"wide", hostile}, 50},  {{"wide", hostile + "2"}, 1},
      {{"wide", accented}, 10}, {{"wide", std::string(200, 'a')}, 8},
      {{"wide", "short"}, 12},  {{"wide", "f<&>"}, 10}};
  FlameGraphOptions options;
  options.title = "title <&> \"'";
  // 380 pixels for 91 samples make about 4.18 pixels a sample. The frame with 50 has room for 28
  // characters and the accented one with 10 for 4, so both are cut. The one with a single sample
  // is narrower than its padding and gets no label.
  options.width = 400;
  options.min_frame_width = 0;
  const std::string svg = FlameGraphSvg(stacks, options);
  ExpectMarkupOnlyWhereMeant(svg);
  EXPECT_NE(svg.find("<title>title &lt;&amp;&gt; &quot;&apos;</title>"),
            std::string::npos);
  EXPECT_NE(svg.find("91 samples</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>" + escaped + " (50 samples, 54.95%)</title>"),
            std::string::npos)
      << svg;

  const std::vector<SvgFrame> frames = SvgFrames(svg);
  // Row 0, "wide" and its six callees; nothing is pruned at a minimum width of 0.
  ASSERT_EQ(frames.size(), 8u);
  int cut = 0;
  int whole = 0;
  for (const SvgFrame& frame : frames) {
    SCOPED_TRACE(frame.tooltip);
    // A monospace character is 0.6 of the 12-pixel font; 3 pixels of
    // padding each side.
    const double room = (frame.width - 6) / 7.2;
    if (!frame.label.empty()) {
      EXPECT_LE(static_cast<double>(Utf8Chars(frame.label)), room);
    }
    if (frame.label == frame.name) {
      ++whole;
    } else if (frame.label.empty()) {
      // A label may be missing only where fewer than three characters fit.
      EXPECT_LT(room, 3);
    } else {
      ++cut;
      // Stops the test before the subtraction below could wrap, and demands at least one byte of
      // the name before the dots.
      ASSERT_GE(frame.label.size(), 3u);
      EXPECT_EQ(frame.label.substr(frame.label.size() - 2), "..");
      const std::string kept = frame.label.substr(0, frame.label.size() - 2);
      // The kept part must be an exact beginning of the unescaped name. A cut inside an entity
      // would leave a fragment that Unescape can't restore, and the comparison would fail.
      EXPECT_EQ(frame.name.compare(0, kept.size(), kept), 0);
      EXPECT_GT(Utf8Chars(frame.name), room);
      // A cut label uses all the whole characters that fit, so it falls short of the fractional
      // room by less than one.
      EXPECT_GE(static_cast<double>(Utf8Chars(frame.label)), room - 1);
    }
  }
  EXPECT_EQ(cut, 3);    // The hostile one, the accented one, the 'a's.
  EXPECT_EQ(whole, 4);  // all, wide, short, f<&>.
}

TEST(FlameGraphSvgTest, StandaloneDocumentEvenWithoutSamples) {
  for (const std::vector<StackCount>& stacks :
       {std::vector<StackCount>{}, std::vector<StackCount>{{{"f"}, 1}}}) {
    const std::string svg = FlameGraphSvg(stacks, FlameGraphOptions());
    // A search from the end limited to position 0 can match only at the very start, so this tests
    // how the document begins.
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\"", 0), 0u);
    EXPECT_NE(svg.find("<svg version=\"1.1\" "
                       "xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\""),
              std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    // Without samples not even row 0 is drawn; with one single-frame stack there are row 0 and
    // that frame.
    EXPECT_EQ(SvgFrames(svg).size(), stacks.empty() ? 0u : 2u);
  }
}

TEST(FlameGraphSvgTest, ColoursAreWarmAndFollowTheName) {
  // The name "a" appears at both ends of the first stack, so one colour has to hold across rows
  // and different callers.
  const std::vector<StackCount> stacks = {{{"a", "b", "c", "a"}, 1},
                                          {{"d", "e", "f", "g"}, 1}};
  const std::string svg = FlameGraphSvg(stacks, FlameGraphOptions());
  std::map<std::string, std::string> colours;  // Name to fill.
  for (const SvgFrame& frame : SvgFrames(svg)) {
    unsigned red = 0, green = 0, blue = 0;
    ASSERT_EQ(
        std::sscanf(frame.fill.c_str(), "rgb(%u,%u,%u)", &red, &green, &blue),
        3)
        << frame.fill;
    // The bounds for red and blue are a little wider than the ranges FrameColour produces, so its
    // constants can shift slightly and the colours still count as warm.
    EXPECT_GE(red, 200u) << frame.fill;
    EXPECT_LE(green, 230u) << frame.fill;
    EXPECT_LE(blue, 60u) << frame.fill;
    // emplace keeps an existing entry, so a name seen before is compared with its first fill,
    // while a new name merely matches itself.
    EXPECT_EQ(colours.emplace(frame.name, frame.fill).first->second, frame.fill)
        << frame.name;
  }
  EXPECT_EQ(colours.size(), 8u);  // "all" and seven names, "a" twice.
  // Rendering the same stacks again must give the same bytes.
  EXPECT_EQ(FlameGraphSvg(stacks, FlameGraphOptions()), svg);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
