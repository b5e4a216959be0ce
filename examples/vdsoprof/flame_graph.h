// Folded stacks and an SVG flame graph from counted call stacks.
//
// Runs after sampling, never in a signal handler: it allocates freely.
// Frame names are cleaned once, the same way for both outputs, so that the
// folded text stays one stack per line and the SVG stays well-formed XML
// (see CleanFrameName). Output is deterministic: the same stacks give the
// same bytes.
#ifndef ZARNET_EXAMPLES_VDSOPROF_FLAME_GRAPH_H_
#define ZARNET_EXAMPLES_VDSOPROF_FLAME_GRAPH_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zarnet {
namespace debugging_internal {

// One distinct call stack and how many samples ended in it. Stacks without
// frames or without samples are left out of both outputs.
struct StackCount {
  std::vector<std::string> frames;  // Root first.
  uint64_t count;
};

// The name as both outputs write it: ';' (the folded separator) becomes
// ':', control characters (line breaks included) become ' ', bytes that are
// not well-formed UTF-8 become '?', and an empty name becomes "??".
std::string CleanFrameName(const std::string& name);

// "root;caller;callee COUNT" lines, one per distinct cleaned stack (equal
// stacks merged), sorted bytewise.
std::string FoldedStacks(const std::vector<StackCount>& stacks);

struct FlameGraphOptions {
  std::string title = "Flame graph";
  int width = 1200;  // Of the whole image, in pixels.
  // Frames narrower than this many pixels are not drawn, nor their callees;
  // their samples still widen their caller. Row 0 is always drawn.
  double min_frame_width = 0.1;
};

// One frame of the merged call tree as drawn. Row 0 is the synthetic "all"
// frame of every sample; a frame's callees lie on the next row within its
// span, side by side in name order.
struct FlameFrame {
  std::string name;  // Cleaned; "all" for row 0.
  uint64_t count;    // Samples whose stack passes through this frame.
  int depth;         // Row, 0 at the bottom.
  int parent;        // Index of the caller's FlameFrame, -1 for row 0.
  double x;          // Left edge and width in pixels.
  double width;
};

// The frames to draw, callers before callees: empty without samples.
std::vector<FlameFrame> LayOutFlameGraph(const std::vector<StackCount>& stacks,
                                         const FlameGraphOptions& options);

// A standalone SVG 1.1 document of that layout: the title, the total sample
// count, and per frame a rectangle, its name cut to fit, and a tooltip with
// the full name, its samples and their share of the total.
std::string FlameGraphSvg(const std::vector<StackCount>& stacks,
                          const FlameGraphOptions& options);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_EXAMPLES_VDSOPROF_FLAME_GRAPH_H_
